#include "pellix/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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
// What a copy says back once it has shown its window.
constexpr std::string_view done_word = "done";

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

std::optional<LaterStartRequest> InstanceLock::wait_for_request() {
  while (listen_fd_ >= 0) {
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      LaterStart asked = read_word(connection);
      return LaterStartRequest(asked, connection);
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

LaterStartRequest::LaterStartRequest(LaterStartRequest&& other) noexcept
    : asked_(other.asked_), connection_(std::exchange(other.connection_, -1)) {}

LaterStartRequest& LaterStartRequest::operator=(LaterStartRequest&& other) noexcept {
  if (this != &other) {
    if (connection_ >= 0) ::close(connection_);
    asked_ = other.asked_;
    connection_ = std::exchange(other.connection_, -1);
  }
  return *this;
}

LaterStartRequest::~LaterStartRequest() {
  if (connection_ >= 0) ::close(connection_);
}

void LaterStartRequest::answer() {
  if (connection_ < 0) return;
  // The asker waits for these few bytes, which fit any socket buffer; one that has gone is no fault.
  ssize_t ignored = ::send(connection_, done_word.data(), done_word.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::close(connection_);
  connection_ = -1;
}

namespace {

using clock = std::chrono::steady_clock;

// Whether a process holds the folder's lock: taken and let go at once when nobody does.
bool lock_held(const fs::path& folder) {
  int fd = ::open((folder / lock_file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  bool held = taken != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int milliseconds_until(clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 1000));
}

// Connects to the running copy and says the word, if any, then ends its side of the talk; -1 when no
// copy took the connection in time. A copy whose queue of starts is full refuses at once rather
// than holding the connect, so a stuck copy never holds this start.
int say_to_running_copy(const fs::path& folder, std::string_view word) {
  SocketAddress address(folder);
  if (!address.usable()) return -1;
  auto until = clock::now() + ask_for;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, address.get(), address.size()) == 0) {
      bool said = true;
      for (std::size_t sent = 0; sent < word.size() && said;) {
        ssize_t n = ::send(fd, word.data() + sent, word.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          pollfd writable{fd, POLLOUT, 0};
          said = ::poll(&writable, 1, milliseconds_until(until)) > 0;
          continue;
        }
        if (n <= 0) said = false;
        else sent += static_cast<std::size_t>(n);
      }
      if (said && ::shutdown(fd, SHUT_WR) == 0) return fd;
      ::close(fd);
      return -1;
    }
    ::close(fd);
    if (clock::now() >= until) return -1;
    std::this_thread::sleep_for(ask_again_after);
  }
}

// Whether the copy said it was done before the time ran out or it closed the connection.
bool answered(int fd, clock::time_point until) {
  char buffer[16];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, milliseconds_until(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got > 0;
  }
}

}  // namespace

Asked ask_running_copy_to_show(const fs::path& folder, std::chrono::milliseconds wait) {
  int fd = say_to_running_copy(folder, {});
  if (fd < 0) return lock_held(folder) ? Asked::NoAnswer : Asked::NoCopy;
  bool done = answered(fd, clock::now() + wait);
  ::close(fd);
  if (done) return Asked::Done;
  return lock_held(folder) ? Asked::NoAnswer : Asked::NoCopy;
}

Asked ask_running_copy_to_quit(const fs::path& folder, std::chrono::milliseconds wait) {
  int fd = say_to_running_copy(folder, quit_word);
  if (fd < 0) return lock_held(folder) ? Asked::NoAnswer : Asked::NoCopy;
  ::close(fd);
  // The copy has ended when its lock has gone with it; nothing tells that sooner, so look again and again.
  auto until = clock::now() + wait;
  while (lock_held(folder)) {
    if (clock::now() >= until) return Asked::NoAnswer;
    std::this_thread::sleep_for(ask_again_after);
  }
  return Asked::Done;
}

std::optional<long> running_copy_process(const fs::path& folder) {
  struct stat info {};
  if (::stat((folder / lock_file).c_str(), &info) != 0) return std::nullopt;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  // Lines as "1: FLOCK  ADVISORY  WRITE 1234 08:02:131090 0 EOF"; waiters' lines carry "->" after
  // the number and hold nothing.
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, device;
    long pid = 0;
    if (!(fields >> number >> kind >> advisory >> mode >> pid >> device)) continue;
    if (kind != "FLOCK" || mode != "WRITE" || pid <= 0) continue;
    // The table names the file by its device in hex and its inode; a holder named wrongly would be
    // a process the user is told to kill, so a file the table names otherwise names no one.
    if (device == file) return pid;
  }
  return std::nullopt;
}

}  // namespace pellix::platform
