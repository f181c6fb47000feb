#pragma once
// One running copy of the program per configuration folder: an exclusive lock on "host.lock" in the
// folder, held for the life of the process, and the Unix socket "host.sock" beside it, on which the
// running copy hears of later starts. A connection that says nothing means "show your window"; one
// that says "quit" asks the copy to end.

#include <expected>
#include <filesystem>
#include <optional>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

enum class LaterStart { Show, Quit };

class InstanceLock {
 public:
  // Takes the folder's lock (making the folder, owner only, when it is missing) and listens on its
  // socket. None when another process holds the lock. The lock goes with the process, however it
  // ends; descriptors are not inherited by child processes.
  static std::expected<std::optional<InstanceLock>, IoError> take(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Blocks until a later start asks something; none once the socket fails for good.
  std::optional<LaterStart> wait_for_request();

 private:
  InstanceLock(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

// Asks the copy that holds the folder's lock to show its window. The copy may hold the lock without
// listening yet, so this tries again for a moment; false when no copy answered.
bool ask_running_copy_to_show(const std::filesystem::path& folder);

// Asks the copy that holds the folder's lock to end, trying for a moment as above; false when no copy
// answered.
bool ask_running_copy_to_quit(const std::filesystem::path& folder);

}  // namespace pellix::platform
