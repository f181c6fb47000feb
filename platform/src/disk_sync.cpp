/*
 * Makes files and folder entries durable with fsync, by path or through an open descriptor. Each
 * public function first asks the watching callback, which can turn the sync into a failure before
 * any system call. The callback sits in one process-wide slot behind a mutex, with an atomic flag
 * in front of it. Folder syncs accept EINVAL from fsync as success, while file syncs report it.
 */
#include "pellix/platform/disk_sync.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace pellix::platform {

namespace fs = std::filesystem;

namespace {

struct Watch {
  std::atomic<bool> on{false};  // lets syncs skip the lock while no test watches
  std::mutex lock;
  std::function<int(SyncKind, const fs::path&)> seen;  // guarded by lock
};

Watch& watch() {
  static Watch one;
  return one;
}

// The error number a watching test answers for this sync, or 0.
int watched(SyncKind kind, const fs::path& path) {
  Watch& w = watch();
  if (!w.on.load(std::memory_order_acquire)) return 0;
  std::lock_guard held(w.lock);
  // The watcher may have gone between the flag test and the lock, so seen is tested again. It runs
  // with the lock held and must not start a sync through here itself.
  return w.seen ? w.seen(kind, path) : 0;
}

std::expected<void, IoError> sync_opened(const fs::path& path, int flags, bool folder) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  const int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int sync_error = errno;
  ::close(fd);
  // EINVAL: a file system that has nothing to sync a folder with.
  if (synced != 0 && !(folder && sync_error == EINVAL)) return std::unexpected(IoError::from_errno(sync_error));
  return {};
}

}  // namespace

std::expected<void, IoError> sync_file(const fs::path& path) {
  if (int number = watched(SyncKind::File, path)) return std::unexpected(IoError::from_errno(number));
  return sync_opened(path, O_RDONLY | O_NOFOLLOW, false);
}

std::expected<void, IoError> sync_folder(const fs::path& folder) {
  // The parent path of a bare file name is empty and means the current folder.
  const fs::path name = folder.empty() ? fs::path(".") : folder;
  if (int number = watched(SyncKind::Folder, name)) return std::unexpected(IoError::from_errno(number));
  return sync_opened(name, O_RDONLY | O_DIRECTORY, true);
}

std::expected<void, IoError> sync_file(int fd, const fs::path& shown) {
  if (int number = watched(SyncKind::File, shown)) return std::unexpected(IoError::from_errno(number));
  if (::fsync(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> sync_folder_at(int folder, const fs::path& shown) {
  if (int number = watched(SyncKind::Folder, shown)) return std::unexpected(IoError::from_errno(number));
  int fd;
  do {
    // fsync refuses an O_PATH descriptor, so the folder is opened afresh through it.
    fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  const int synced = ::fsync(fd);
  const int sync_error = errno;
  ::close(fd);
  if (synced != 0 && sync_error != EINVAL) return std::unexpected(IoError::from_errno(sync_error));
  return {};
}

WatchedSyncs::WatchedSyncs(std::function<int(SyncKind, const fs::path&)> seen) {
  Watch& w = watch();
  std::lock_guard held(w.lock);
  // There is one slot: a second watcher replaces the first, and the end of either clears it, so
  // their lifetimes must not overlap.
  w.seen = std::move(seen);
  w.on.store(true, std::memory_order_release);
}

WatchedSyncs::~WatchedSyncs() {
  Watch& w = watch();
  std::lock_guard held(w.lock);
  w.seen = nullptr;
  w.on.store(false, std::memory_order_release);
}

}  // namespace pellix::platform
