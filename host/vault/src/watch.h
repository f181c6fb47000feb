#pragma once
// The folder watcher of the served vault and its broadcast of changes, which every device's change
// feed and the arrivals task subscribe to.
//
// A thread per watcher gathers the drive's notifications for 120 ms from the first one, reduces them
// to one change per path and kind, and sends at most 64 of them; a bigger burst, or one in which
// changes may have been lost, becomes one "resynchronise". A drive mounted on a folder of the vault, or
// unmounted from one, is that folder "modified": devices look at it again, the library scans nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pellix/host/core/broadcast.h"
#include "pellix/host/core/errors.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/sync.h"
#include "pellix/platform/notify.h"

namespace pellix::host {

class Vault;

// One change of the vault.
struct Change {
  enum class Kind { Created, Removed, Modified, Renamed, Resynchronise, LibraryChanged };
  Kind kind = Kind::Resynchronise;
  std::string path;  // created, removed, modified
  std::string from;  // renamed
  std::string to;

  static Change resynchronise() { return {Kind::Resynchronise, {}, {}, {}}; }
  static Change library_changed() { return {Kind::LibraryChanged, {}, {}, {}}; }
  static Change created(std::string p) { return {Kind::Created, std::move(p), {}, {}}; }
  static Change removed(std::string p) { return {Kind::Removed, std::move(p), {}, {}}; }
  static Change modified(std::string p) { return {Kind::Modified, std::move(p), {}, {}}; }
  friend bool operator==(const Change&, const Change&) = default;
};

inline constexpr std::chrono::milliseconds change_batch_window{120};

// What a watcher's thread has found of its tree so far, read by whoever shows the vault.
struct WatchProgress {
  std::atomic<bool> walked{false};         // the first walk of the tree has ended
  std::atomic<std::size_t> watched{0};     // folders watched after it
  std::atomic<std::size_t> unwatched{0};   // folders left unwatched: the system's allowance of watches ran out
};

// The watcher of one vault folder: the sender of its broadcast and the drive's notifications. The
// watcher runs until the last shared reference is released; the broadcast closes once its thread has
// wound down too.
class WatchHandle {
public:
  // A handle without notifications (its broadcast carries only what is sent through it).
  explicit WatchHandle(std::filesystem::path root);
  WatchHandle(std::filesystem::path root, std::shared_ptr<Broadcast<Change>> changes,
              platform::TreeNotificationSource source, std::shared_ptr<const WatchProgress> progress);
  // Ends the notifications and closes the broadcast at once, so the feeds of a vault that is being
  // replaced end with it rather than when the thread has wound down.
  ~WatchHandle();
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  const std::filesystem::path& root() const { return root_; }
  Broadcast<Change>& changes() { return *changes_; }
  const WatchProgress& progress() const { return *progress_; }

private:
  std::filesystem::path root_;
  std::shared_ptr<Broadcast<Change>> changes_;
  std::shared_ptr<const WatchProgress> progress_;
  std::optional<platform::TreeNotificationSource> source_;
};

// Starts watching the served vault's folder and every folder in it, each opened as every job opens
// it (the top only while it is the folder that was checked), except the withheld folder (the
// configuration folder), whose changes are never sent. Only the folder itself is watched before it
// returns; the watcher's thread walks the folders in it, and what changed meanwhile is sent as a
// resynchronise once that walk is done. Errors: "could not watch the drive: {}" when no watcher can be
// made, "could not watch {}: {}" when the folder cannot be watched.
std::expected<std::shared_ptr<WatchHandle>, HostError> start_watcher(const Vault& vault);

// Whether `watcher` watches the folder of `vault`.
bool watches(const WatchHandle& watcher, const Vault& vault);

// The body of the watcher thread; returns when the notifications have ended. `exists` as for
// batch_changes.
void watch_loop(platform::TreeNotificationReader notifications, std::filesystem::path root,
                std::filesystem::path withheld, std::shared_ptr<Broadcast<Change>> changes,
                std::function<bool(const std::filesystem::path&)> exists, std::shared_ptr<WatchProgress> progress);

// The changes one batch of notifications gives, in sending order. `exists` tells whether a path
// (absolute) exists now, its last link followed.
std::vector<Change> batch_changes(const std::vector<platform::Notification>& batch, const std::filesystem::path& root,
                                  const std::filesystem::path& withheld,
                                  const std::function<bool(const std::filesystem::path&)>& exists);

// Sends on the watcher's broadcast; dropped when nobody listens.
void notify_change(WatchHandle& watcher, Change change);
Broadcast<Change>::Receiver subscribe_changes(WatchHandle& watcher);

class HostState;

// The running watcher, or none while none runs (or when the wait for it is called off).
asio::awaitable<std::shared_ptr<WatchHandle>> wait_change_sender(HostState& state);
// Sends to the devices that watch the vault; dropped when no watcher runs.
asio::awaitable<void> publish_change(HostState& state, Change change);

}  // namespace pellix::host
