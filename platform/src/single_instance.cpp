#include "pellix/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace pellix::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* lock_file = "host.lock";
constexpr const char* socket_file = "host.sock";
// A copy listens within moments of taking its lock; a later start waits this long for it at most.
constexpr auto ask_for = 3s;
constexpr auto ask_again_after = 50ms;
// A failed accept (no descriptors left) waits this long before the next, never spinning.
constexpr auto accept_pause = 200ms;

std::expected<void, IoError> create_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(IoError::last());
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto made = create_folders(folder.parent_path()); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  return {};
}

// The socket's address. A folder too deep for an address is reached through a descriptor of it.
class SocketAddress {
 public:
  explicit SocketAddress(const fs::path& folder) {
    std::string path = (folder / socket_file).string();
    if (path.size() >= sizeof address_.sun_path) {
      folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder_fd_ < 0) return;
      path = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + socket_file;
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    usable_ = true;
  }
  ~SocketAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool usable() const { return usable_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }
  const char* path() const { return address_.sun_path; }

 private:
  sockaddr_un address_{};
  int folder_fd_ = -1;
  bool usable_ = false;
};

// Listens on the folder's socket; -1 when it cannot, which leaves the lock held all the same.
int listen_on(const fs::path& folder) {
  SocketAddress address(folder);
  if (!address.usable()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // We hold the lock, so a socket left there is one a copy that has ended left behind.
  ::unlink(address.path());
  if (::bind(fd, address.get(), address.size()) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<std::optional<InstanceLock>, IoError> InstanceLock::take(const fs::path& folder) {
  if (auto made = create_folders(folder); !made) return std::unexpected(made.error());
  int lock_fd = ::open((folder / lock_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(IoError::last());
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    int error = errno;
    if (error == EINTR) continue;
    ::close(lock_fd);
    if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(IoError::from_errno(error));
  }
  return std::optional<InstanceLock>(InstanceLock(lock_fd, listen_on(folder)));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), listen_fd_(std::exchange(other.listen_fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    this->~InstanceLock();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool InstanceLock::wait_for_request() {
  while (listen_fd_ >= 0) {
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      ::close(connection);
      return true;
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
        break;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        std::this_thread::sleep_for(accept_pause);
        break;
      default:
        return false;
    }
  }
  return false;
}

bool ask_running_copy_to_show(const fs::path& folder) {
  SocketAddress address(folder);
  if (!address.usable()) return false;
  auto until = std::chrono::steady_clock::now() + ask_for;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int connected = ::connect(fd, address.get(), address.size());
    ::close(fd);
    if (connected == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(ask_again_after);
  }
}

}  // namespace pellix::platform
