#pragma once
// The folder watcher of the served vault and its broadcast of changes, which every device's change
// feed and the arrivals task subscribe to.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "pellix/host/errors.h"
#include "pellix/host/sync.h"

namespace pellix::host {

// One change of the vault.
struct Change {
  enum class Kind { Created, Removed, Modified, Renamed, Resynchronise, LibraryChanged };
  Kind kind = Kind::Resynchronise;
  std::string path;  // created, removed, modified, library_changed
  std::string from;  // renamed
  std::string to;

  static Change resynchronise() { return {Kind::Resynchronise, {}, {}, {}}; }
  friend bool operator==(const Change&, const Change&) = default;
};

inline constexpr std::size_t change_capacity = 256;

// The watcher of one vault folder. It runs until the last shared reference is released.
class WatchHandle {
public:
  explicit WatchHandle(std::filesystem::path root) : root_(std::move(root)) {}
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  const std::filesystem::path& root() const { return root_; }
  Broadcast<Change>& changes() { return changes_; }

private:
  std::filesystem::path root_;
  Broadcast<Change> changes_{change_capacity};
};

using VaultWatcher = WatchHandle;

// Starts watching `root` (canonical). Errors: "could not watch the drive: {}" when no watcher can be
// made, "could not watch {}: {}" when the folder cannot be watched.
std::expected<std::shared_ptr<WatchHandle>, HostError> start_watcher(const std::filesystem::path& root);

// Sends on the watcher's broadcast; dropped when nobody listens.
void notify_change(WatchHandle& watcher, Change change);
Broadcast<Change>::Receiver subscribe_changes(WatchHandle& watcher);

}  // namespace pellix::host
