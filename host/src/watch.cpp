/*
 * Proves that a folder can be opened, then hands out a shared handle whose broadcast carries
 * changes from notify_change to the receivers of subscribe_changes.
 */
#include "pellix/host/watch.h"

#include <cerrno>

#include <dirent.h>

#include "pellix/host/drives.h"

namespace pellix::host {

std::expected<std::shared_ptr<WatchHandle>, HostError> start_watcher(const std::filesystem::path& root) {
  // The folder must be readable for its notifications to mean anything.
  if (DIR* d = ::opendir(root.c_str())) {
    ::closedir(d);
  } else {
    // errno is taken before display_path and the formatting run, as either may overwrite it.
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(HostError::bad_request(fmt::format("could not watch {}: {}", display_path(root), ec.message())));
  }
  return std::make_shared<WatchHandle>(root);
}

void notify_change(WatchHandle& watcher, Change change) { watcher.changes().send(std::move(change)); }

Broadcast<Change>::Receiver subscribe_changes(WatchHandle& watcher) { return watcher.changes().subscribe(); }

}  // namespace pellix::host
