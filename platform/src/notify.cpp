#include "pellix/platform/notify.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "pellix/platform/files.h"

namespace pellix::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watch_mask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_EXCL_UNLINK;

// `path` is `prefix` or lies inside it (component by component).
bool within(const fs::path& path, const fs::path& prefix) {
  if (prefix.empty()) return false;
  const auto& p = path.native();
  const auto& q = prefix.native();
  if (!p.starts_with(q)) return false;
  return p.size() == q.size() || q.ends_with('/') || p[q.size()] == '/';
}

}  // namespace

namespace detail {

struct NotifyShared {
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> closed{false};

  std::mutex mutex;  // the maps and the queue, shared by the watching side and the reader
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder
  fs::path skip;
  std::deque<Notification> queue;
  std::unordered_map<std::uint32_t, fs::path> moved_away;  // folder moves whose other half is due

  ~NotifyShared() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Watches `top` and every folder under it. With `report`, everything found is queued as created
  // (it may have appeared before its folder was watched). Caller holds `mutex`.
  std::expected<void, IoError> add_tree_locked(const fs::path& top, bool report, bool top_must_work) {
    std::vector<fs::path> stack{top};
    bool first = true;
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      bool is_top = std::exchange(first, false);
      if (within(folder, skip)) continue;
      int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), watch_mask | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) {
        int number = errno;
        if (is_top && top_must_work) return std::unexpected(IoError::from_errno(number));
        // Gone again already: its removal is reported by its parent.
        if (number == ENOENT || number == ENOTDIR) continue;
        queue.push_back(Notification::failure("could not watch " + folder.native() + ": " +
                                              std::error_code(number, std::generic_category()).message()));
        continue;
      }
      folders[wd] = folder;
      auto listing = FolderListing::open(folder);
      if (!listing) continue;
      while (auto item = listing->next()) {
        if (!*item) continue;
        fs::path path = folder / (*item)->name;
        if (report) queue.push_back(Notification{std::nullopt, NotificationKind::Created, {path}});
        if ((*item)->meta.folder && !(*item)->meta.link) stack.push_back(std::move(path));
      }
    }
    return {};
  }

  void forget_tree_locked(const fs::path& top) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (within(it->second, top)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void moved_locked(const fs::path& from, const fs::path& to) {
    for (auto& [wd, folder] : folders) {
      if (!within(folder, from)) continue;
      auto rest = folder.native().substr(from.native().size());
      folder = fs::path(to.native() + rest);
    }
  }

  void handle_locked(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      queue.push_back(Notification::failure("the drive reported more changes than it could keep"));
      return;
    }
    auto found = folders.find(event.wd);
    if (found == folders.end()) return;
    if (event.mask & IN_IGNORED) {
      folders.erase(found);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return;
    fs::path path = event.len > 0 && event.name[0] != '\0' ? found->second / event.name : found->second;
    bool folder = (event.mask & IN_ISDIR) != 0;
    auto add = [&](NotificationKind kind) { queue.push_back(Notification{std::nullopt, kind, {path}}); };
    if (event.mask & IN_CREATE) {
      add(NotificationKind::Created);
      if (folder) (void)add_tree_locked(path, true, false);
    } else if (event.mask & IN_DELETE) {
      add(NotificationKind::Removed);
    } else if (event.mask & IN_MOVED_FROM) {
      add(NotificationKind::Renamed);
      if (folder) moved_away[event.cookie] = path;
    } else if (event.mask & IN_MOVED_TO) {
      add(NotificationKind::Renamed);
      if (folder) {
        if (auto from = moved_away.find(event.cookie); from != moved_away.end()) {
          moved_locked(from->second, path);
          moved_away.erase(from);
        } else {
          (void)add_tree_locked(path, true, false);
        }
      }
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
      add(NotificationKind::Modified);
    }
  }
};

}  // namespace detail

std::expected<OpenedNotifications, IoError> open_tree_notifications() {
  auto shared = std::make_shared<detail::NotifyShared>();
  shared->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (shared->inotify_fd < 0) return std::unexpected(IoError::last());
  shared->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared->wake_fd < 0) return std::unexpected(IoError::last());
  return OpenedNotifications{TreeNotificationSource(shared), TreeNotificationReader(shared)};
}

TreeNotificationSource& TreeNotificationSource::operator=(TreeNotificationSource&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

TreeNotificationSource::~TreeNotificationSource() { close(); }

void TreeNotificationSource::close() {
  if (!shared_) return;
  shared_->closed.store(true);
  std::uint64_t one = 1;
  (void)::write(shared_->wake_fd, &one, sizeof one);
  shared_.reset();
}

std::expected<void, IoError> TreeNotificationSource::watch_tree(const fs::path& root, const fs::path& skip) {
  std::lock_guard lock(shared_->mutex);
  shared_->skip = skip;
  return shared_->add_tree_locked(root, false, true);
}

TreeNotificationReader::~TreeNotificationReader() = default;

bool TreeNotificationReader::fill(std::optional<std::chrono::steady_clock::time_point> deadline, bool& gone) {
  pollfd fds[2] = {{shared_->inotify_fd, POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};
  timespec wait{};
  timespec* wait_for = nullptr;
  if (deadline) {
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    wait_for = &wait;
  }
  int ready = ::ppoll(fds, 2, wait_for, nullptr);
  if (shared_->closed.load() || (ready > 0 && (fds[1].revents & POLLIN))) {
    gone = true;
    return false;
  }
  if (ready <= 0) return false;  // the deadline passed (or a signal came)

  alignas(inotify_event) char buffer[64 * 1024];
  ssize_t got = ::read(shared_->inotify_fd, buffer, sizeof buffer);
  if (got <= 0) return true;
  std::lock_guard lock(shared_->mutex);
  for (ssize_t at = 0; at < got;) {
    // The kernel keeps every record aligned for inotify_event.
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    shared_->handle_locked(*event);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  // A folder moved out of the tree: its watches would report under names that no longer exist.
  for (auto& [cookie, from] : shared_->moved_away) shared_->forget_tree_locked(from);
  shared_->moved_away.clear();
  return true;
}

std::optional<std::variant<Notification, TreeNotificationReader::TimedOut>> TreeNotificationReader::next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (shared_->closed.load()) return std::nullopt;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->queue.empty()) {
        Notification n = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return n;
      }
    }
    bool gone = false;
    bool read_some = fill(deadline, gone);
    if (gone) return std::nullopt;
    if (!read_some) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return TimedOut{};
    }
  }
}

}  // namespace pellix::platform
