#include "pellix/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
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
// A later start says its word at once or not at all: one that keeps silent counts as asking for the
// window after this long, so it cannot hold up the starts behind it.
constexpr auto word_wait = 1s;
constexpr std::string_view quit_word = "quit";

void set_receive_timeout(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// What a later start asked: anything but the quit word, silence included, is a wish to see the window.
LaterStart read_word(int connection) {
  set_receive_timeout(connection, word_wait);
  char buffer[16];
  std::size_t had = 0;
  while (had < sizeof buffer) {
    ssize_t got = ::recv(connection, buffer + had, sizeof buffer - had, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    had += static_cast<std::size_t>(got);
  }
  return std::string_view(buffer, had) == quit_word ? LaterStart::Quit : LaterStart::Show;
}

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

std::optional<LaterStart> InstanceLock::wait_for_request() {
  while (listen_fd_ >= 0) {
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      LaterStart asked = read_word(connection);
      ::close(connection);
      return asked;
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
        return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// Connects to the running copy and says the word, if any; false when no copy answered in time.
bool ask_running_copy(const fs::path& folder, std::string_view word) {
  SocketAddress address(folder);
  if (!address.usable()) return false;
  auto until = std::chrono::steady_clock::now() + ask_for;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, address.get(), address.size()) == 0) {
      bool said = true;
      for (std::size_t sent = 0; sent < word.size();) {
        ssize_t n = ::send(fd, word.data() + sent, word.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          said = false;
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return said;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(ask_again_after);
  }
}

}  // namespace

bool ask_running_copy_to_show(const fs::path& folder) { return ask_running_copy(folder, {}); }

bool ask_running_copy_to_quit(const fs::path& folder) { return ask_running_copy(folder, quit_word); }

}  // namespace pellix::platform
