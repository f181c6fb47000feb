#pragma once
// One running copy of the program per configuration folder: an exclusive lock on "host.lock" in the
// folder, held for the life of the process, and the Unix socket "host.sock" beside it, on which the
// running copy hears of later starts. A connection that says nothing means "show your window", and
// the copy answers on it once the window is shown; one that says "quit" asks the copy to end, which
// the asker sees as the lock coming free.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

enum class LaterStart { Show, Quit };

// What a later start asked, with its connection kept open until the copy has done it.
class LaterStartRequest {
 public:
  explicit LaterStartRequest(LaterStart asked, int connection) : asked_(asked), connection_(connection) {}
  LaterStartRequest(LaterStartRequest&& other) noexcept;
  LaterStartRequest& operator=(LaterStartRequest&& other) noexcept;
  LaterStartRequest(const LaterStartRequest&) = delete;
  LaterStartRequest& operator=(const LaterStartRequest&) = delete;
  ~LaterStartRequest();

  LaterStart asked() const { return asked_; }
  // Tells the later start that it was done; dropping the request unanswered tells it nothing.
  void answer();

 private:
  LaterStart asked_;
  int connection_ = -1;
};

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
  std::optional<LaterStartRequest> wait_for_request();

 private:
  InstanceLock(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

enum class Asked {
  Done,
  // The lock is free: no copy runs (any more).
  NoCopy,
  // A copy holds the lock but did not do what it was asked in time.
  NoAnswer,
};

// How long a later start waits for a running copy: a copy whose window answers does it within
// moments, so this only tells a stuck copy from one that works on a busy machine.
constexpr std::chrono::milliseconds running_copy_wait = std::chrono::seconds(10);

// Asks the copy that holds the folder's lock to show its window, and waits for it to say it has. The
// copy may hold the lock without listening yet, so connecting is tried again for a moment.
Asked ask_running_copy_to_show(const std::filesystem::path& folder,
                               std::chrono::milliseconds wait = running_copy_wait);

// Asks the copy that holds the folder's lock to end, and waits for the lock to come free.
Asked ask_running_copy_to_quit(const std::filesystem::path& folder,
                               std::chrono::milliseconds wait = running_copy_wait);

// The process that holds the folder's lock, as the system's lock table names it; none when it does
// not (no holder, or one the table cannot name from here).
std::optional<long> running_copy_process(const std::filesystem::path& folder);

}  // namespace pellix::platform
