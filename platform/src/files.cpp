#include "pellix/platform/files.h"

#include "pellix/platform/drives.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pellix::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> fail() { return std::unexpected(IoError::last()); }
std::unexpected<IoError> fail(int number) { return std::unexpected(IoError::from_errno(number)); }

Metadata from_stat(const struct stat& st) {
  Metadata m;
  m.folder = S_ISDIR(st.st_mode);
  m.link = S_ISLNK(st.st_mode);
  // A link's own size is the length of its target text, which means nothing to a person.
  m.size = (m.folder || m.link) ? 0 : static_cast<std::uint64_t>(st.st_size);
  m.mtime_seconds = st.st_mtim.tv_sec;
  m.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  m.mode = st.st_mode;
  m.regular = S_ISREG(st.st_mode);
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.ctime_seconds = st.st_ctim.tv_sec;
  m.ctime_nanos = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  return m;
}

Metadata from_statx(const struct statx& st) {
  Metadata m;
  m.folder = S_ISDIR(st.stx_mode);
  m.link = S_ISLNK(st.stx_mode);
  m.size = (m.folder || m.link) ? 0 : static_cast<std::uint64_t>(st.stx_size);
  m.mtime_seconds = st.stx_mtime.tv_sec;
  m.mtime_nanos = st.stx_mtime.tv_nsec;
  m.mode = st.stx_mode;
  m.regular = S_ISREG(st.stx_mode);
  m.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  m.inode = st.stx_ino;
  m.ctime_seconds = st.stx_ctime.tv_sec;
  m.ctime_nanos = st.stx_ctime.tv_nsec;
  return m;
}

std::uint64_t mount_of(const struct statx& st) {
  if (st.stx_mask & STATX_MNT_ID) return st.stx_mnt_id;
  return makedev(st.stx_dev_major, st.stx_dev_minor);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retrying(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One name in a folder, as every *_at call takes it; else the error number it fails with.
int single_name_error(std::string_view name) {
  if (name.empty()) return ENOENT;
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return EINVAL;
  return 0;
}

// A file just opened for reading stays open only when it is a regular file; it was opened without
// waiting, which only a FIFO would have done, and reads wait again from here on.
std::expected<int, IoError> keep_if_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(saved);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    return std::unexpected(not_a_regular_file());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The one write loop: at `offset` when there is one, else where the file stands.
std::expected<void, IoError> put_all(int fd, std::span<const std::uint8_t> data, std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t put = offset ? ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(*offset + done))
                         : ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (put == 0)
      return std::unexpected(IoError::with_text("failed to write whole buffer", std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(put);
  }
  return {};
}

struct Injection {
  std::uint64_t id;
  fs::path target;
  ReplaceStep step;
  int error_number;
};

struct Injections {
  std::atomic<bool> any{false};  // lets replaces skip the lock while no test injects anything
  std::mutex lock;
  std::vector<Injection> active;  // guarded by lock
  std::uint64_t next_id = 0;      // guarded by lock
};

Injections& injections() {
  static Injections all;
  return all;
}

// The error number a test has injected for this step of a replace of `target`, or 0.
int injected(const fs::path& target, ReplaceStep step) {
  Injections& all = injections();
  if (!all.any.load(std::memory_order_acquire)) return 0;
  const fs::path normal = target.lexically_normal();
  std::lock_guard held(all.lock);
  for (const Injection& injection : all.active) {
    if (injection.step == step && injection.target == normal) return injection.error_number;
  }
  return 0;
}

// Flushes a folder's entries to disk; file systems that cannot sync a folder are not an error.
std::expected<void, IoError> flush_folder(const fs::path& folder) {
  const fs::path name = folder.empty() ? fs::path(".") : folder;
  const int fd = open_retrying(name.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail();
  const int synced = ::fsync(fd);
  const int sync_error = errno;
  ::close(fd);
  if (synced != 0 && sync_error != EINVAL) return fail(sync_error);
  return {};
}

// Copies the data from `in` to `out`, in-kernel where the two file systems allow it.
std::expected<void, IoError> copy_data(int in, int out) {
  bool kernel_copy = true;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail();
      kernel_copy = false;
      buffer.resize(1 << 20);
    }
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (got == 0) return {};
    if (auto put = put_all(out, std::span(buffer.data(), static_cast<std::size_t>(got)), std::nullopt); !put) return put;
  }
}

}  // namespace

std::expected<Metadata, IoError> metadata(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail();
  return from_stat(st);
}

std::expected<fs::path, IoError> canonical(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail();
  return fs::path(resolved.get());
}

// ---- Acting beneath an open folder ----

IoError not_a_regular_file() {
  return IoError::with_text("not a regular file", std::make_error_code(std::errc::permission_denied));
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Handle::~Handle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Metadata, IoError> Handle::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail();
  return from_stat(st);
}

std::expected<dev_t, IoError> Handle::device() const {
  struct statx st {};
  if (::statx(fd_, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &st) != 0) return fail();
  return makedev(st.stx_dev_major, st.stx_dev_minor);
}

std::expected<std::uint64_t, IoError> Handle::mount() const {
  struct statx st {};
  if (::statx(fd_, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return fail();
  return mount_of(st);
}

std::expected<Handle, IoError> Handle::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail();
  return Handle(fd);
}

std::expected<Handle, IoError> open_folder(const fs::path& folder) {
  int fd = open_retrying(folder.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return fail();
  return Handle(fd);
}

std::expected<Handle, IoError> open_entry_at(const Handle& folder, std::string_view name, bool folder_only) {
  if (int refused = single_name_error(name)) return fail(refused);
  int fd = openat_retrying(folder.fd(), std::string(name).c_str(), O_PATH | O_NOFOLLOW | (folder_only ? O_DIRECTORY : 0));
  if (fd < 0) return fail();
  return Handle(fd);
}

std::expected<Handle, IoError> open_parent(const Handle& folder) {
  int fd = openat_retrying(folder.fd(), "..", O_PATH | O_DIRECTORY);
  if (fd < 0) return fail();
  return Handle(fd);
}

namespace {
// Set once the kernel has said it has no openat2.
std::atomic<bool> without_openat2{false};

// openat2 beneath `folder` with links and mounts refused on the way; the descriptor or an error number.
int open_beneath_fd(const Handle& folder, std::string_view relative, std::uint64_t flags) {
#ifdef SYS_openat2
  if (!without_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const std::string text(relative);
    // A rename elsewhere on the system can make a resolution beneath a folder ask to be tried again.
    for (int tries = 0; tries < 8; ++tries) {
      const long fd = ::syscall(SYS_openat2, folder.fd(), text.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOSYS || errno == E2BIG) {
        without_openat2.store(true, std::memory_order_relaxed);
        return -ENOSYS;
      }
      return -errno;
    }
    return -EAGAIN;
  }
#endif
  (void)folder;
  (void)relative;
  (void)flags;
  return -ENOSYS;
}
}  // namespace

std::expected<Handle, IoError> open_beneath(const Handle& folder, std::string_view relative, bool keep_last_link) {
  const int fd = open_beneath_fd(folder, relative, O_PATH | (keep_last_link ? O_NOFOLLOW : 0));
  if (fd < 0) return fail(-fd);
  return Handle(fd);
}

std::expected<Metadata, IoError> metadata_at(const Handle& folder, std::string_view name, bool follow_links) {
  if (int refused = single_name_error(name)) return fail(refused);
  struct stat st {};
  if (::fstatat(folder.fd(), std::string(name).c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail();
  return from_stat(st);
}

std::expected<std::string, IoError> read_link_at(const Handle& folder, std::string_view name) {
  if (int refused = single_name_error(name)) return fail(refused);
  const std::string link(name);
  std::string text(256, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(folder.fd(), link.c_str(), text.data(), text.size());
    if (got < 0) return fail();
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    if (text.size() >= (1u << 20)) return fail(ENAMETOOLONG);
    text.resize(text.size() * 4);
  }
}

std::expected<void, IoError> make_folder_at(const Handle& folder, std::string_view name) {
  if (int refused = single_name_error(name)) return fail(refused);
  if (::mkdirat(folder.fd(), std::string(name).c_str(), 0777) != 0) return fail();
  return {};
}

std::expected<void, IoError> remove_file_at(const Handle& folder, std::string_view name) {
  if (int refused = single_name_error(name)) return fail(refused);
  if (::unlinkat(folder.fd(), std::string(name).c_str(), 0) != 0) return fail();
  return {};
}

std::expected<void, IoError> remove_empty_folder_at(const Handle& folder, std::string_view name) {
  if (int refused = single_name_error(name)) return fail(refused);
  if (::unlinkat(folder.fd(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return fail();
  return {};
}

namespace {

// One folder on the way down a removal: who it is, its name in the folder above, and the folders in
// it still to be removed (its other entries are gone once it has been entered).
struct RemovedLevel {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::vector<std::string> folders;
};

// Enters `name` in `folder` without following a link, and removes everything in it but its folders.
std::expected<std::pair<Handle, RemovedLevel>, IoError> enter_removal(const Handle& folder, const std::string& name) {
  auto opened = open_entry_at(folder, name, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto meta = opened->metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Nothing on another mount is walked into, whatever it is mounted from: it stays, as a mount point
  // does. Where that cannot be told, nothing is.
  auto above = folder.mount();
  if (!above) return std::unexpected(std::move(above.error()));
  auto here = opened->mount();
  if (!here) return std::unexpected(std::move(here.error()));
  if (*above != *here) return fail(EBUSY);
  RemovedLevel level{meta->device, meta->inode, name, {}};
  auto listing = FolderListing::open(*opened);
  if (!listing) return std::unexpected(std::move(listing.error()));
  while (auto item = listing->next()) {
    if (!*item) {
      if ((*item).error().is(std::errc::no_such_file_or_directory)) continue;
      return std::unexpected(std::move((*item).error()));
    }
    auto& listed = **item;
    if (listed.meta.folder) {
      level.folders.push_back(std::move(listed.name));
    } else if (::unlinkat(opened->fd(), listed.name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail();
    }
  }
  if (listing->failure()) return std::unexpected(*listing->failure());
  return std::pair{std::move(*opened), std::move(level)};
}

}  // namespace

std::expected<void, IoError> remove_tree_at(const Handle& folder, std::string_view name) {
  if (int refused = single_name_error(name)) return fail(refused);
  auto top = enter_removal(folder, std::string(name));
  if (!top) {
    // Not a folder (any more): it goes as a file; gone already is what was asked.
    if (top.error().is(std::errc::not_a_directory)) {
      if (::unlinkat(folder.fd(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) return fail();
      return {};
    }
    if (top.error().is(std::errc::no_such_file_or_directory)) return {};
    return std::unexpected(std::move(top.error()));
  }
  Handle current = std::move(top->first);
  std::vector<RemovedLevel> levels;
  levels.push_back(std::move(top->second));
  while (!levels.empty()) {
    RemovedLevel& level = levels.back();
    if (!level.folders.empty()) {
      std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      auto entered = enter_removal(current, next);
      if (!entered) {
        if (entered.error().is(std::errc::no_such_file_or_directory)) continue;
        // Swapped for a file or a link meanwhile: that goes as itself.
        if (entered.error().is(std::errc::not_a_directory)) {
          if (::unlinkat(current.fd(), next.c_str(), 0) != 0 && errno != ENOENT) return fail();
          continue;
        }
        return std::unexpected(std::move(entered.error()));
      }
      current = std::move(entered->first);
      levels.push_back(std::move(entered->second));
      continue;
    }
    if (levels.size() == 1) {
      if (::unlinkat(folder.fd(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail();
      return {};
    }
    // Up again by "..", which must be the folder this one was entered from.
    auto parent = open_parent(current);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto meta = parent->metadata();
    if (!meta) return std::unexpected(std::move(meta.error()));
    const RemovedLevel& above = levels[levels.size() - 2];
    if (meta->device != above.device || meta->inode != above.inode)
      return std::unexpected(IoError::with_text("a folder moved while it was being removed", std::make_error_code(std::errc::io_error)));
    if (::unlinkat(parent->fd(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail();
    levels.pop_back();
    current = std::move(*parent);
  }
  return {};
}

std::expected<void, IoError> move_replace_at(const Handle& from_folder, std::string_view from, const Handle& to_folder,
                                             std::string_view to) {
  if (int refused = single_name_error(from)) return fail(refused);
  if (int refused = single_name_error(to)) return fail(refused);
  if (::renameat(from_folder.fd(), std::string(from).c_str(), to_folder.fd(), std::string(to).c_str()) != 0) return fail();
  return {};
}

namespace {

struct MissingCalls {
  std::atomic<int> rename_no_replace{0};
  std::atomic<int> rename_exchange{0};
  std::atomic<int> hard_links{0};
};

MissingCalls& missing_calls() {
  static MissingCalls missing;
  return missing;
}

bool lacks(const std::atomic<int>& count) { return count.load(std::memory_order_acquire) > 0; }

// How a drive or a kernel says it has no such rename.
bool rename_flag_unsupported(int number) { return number == EINVAL || number == ENOSYS || number == EOPNOTSUPP; }

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
};

std::optional<Identity> identity_at(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_mode};
}

bool same(const std::optional<Identity>& a, const Identity& b) {
  return a && a->device == b.device && a->inode == b.inode;
}

}  // namespace

std::string fresh_part_name() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Unique enough without the generator: this process, a count and the time.
      static std::atomic<std::uint64_t> count{0};
      const std::uint64_t parts[2] = {(static_cast<std::uint64_t>(::getpid()) << 32) ^ count.fetch_add(1),
                                      static_cast<std::uint64_t>(::time(nullptr))};
      std::memcpy(bytes, parts, sizeof bytes);
      break;
    }
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = ".pellix-";
  for (std::uint8_t b : bytes) {
    name.push_back(digits[b >> 4]);
    name.push_back(digits[b & 15]);
  }
  return name + ".part";
}

namespace {

// Puts `from` at `to` while nothing is there, by the first way the drive has: a rename that does not
// replace, a hard link, or an entry of its own made at the name only if nothing is there and then
// renamed over. Each gives EEXIST to all but one of any number of movers.
std::expected<void, IoError> place(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  MissingCalls& missing = missing_calls();
  if (!lacks(missing.rename_no_replace)) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!rename_flag_unsupported(errno)) return fail();
  }
  auto moving = identity_at(from_folder, from.c_str());
  if (!moving) return fail();
  const bool folder = S_ISDIR(moving->mode);
  if (!folder && !lacks(missing.hard_links)) {
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) == 0) {
      // In place; the old name is now only a second link to it, unless it was taken meanwhile.
      if (same(identity_at(from_folder, from.c_str()), *moving)) (void)::unlinkat(from_folder, from.c_str(), 0);
      return {};
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return fail();
  }
  if (folder) {
    if (::mkdirat(to_folder, to.c_str(), 0700) != 0) return fail();
  } else {
    int fd = openat_retrying(to_folder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return fail();
    ::close(fd);
  }
  if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) {
    const int saved = errno;
    (void)::unlinkat(to_folder, to.c_str(), folder ? AT_REMOVEDIR : 0);
    return fail(saved);
  }
  return {};
}

// The host's own movers take the place of a dangling link one at a time.
std::mutex& dangling_lock() {
  static std::mutex lock;
  return lock;
}

// Takes the place of the link `dangling` at `to`. ENOENT when it went meanwhile.
std::expected<void, IoError> take_place_of_link(int from_folder, const std::string& from, int to_folder,
                                                const std::string& to, const Identity& dangling) {
  std::lock_guard held(dangling_lock());
  // Another mover may have taken the link's place while this one waited; moving what is there now
  // aside would free the name for a third one while the second was told it won.
  // A link is compared as a link: the number of one just removed is soon given to a new entry.
  auto still_the_link = [&](const std::optional<Identity>& found) {
    return same(found, dangling) && S_ISLNK(found->mode);
  };
  auto there = identity_at(to_folder, to.c_str());
  if (!there) return fail();
  if (!still_the_link(there)) return fail(EEXIST);
  MissingCalls& missing = missing_calls();
  if (!lacks(missing.rename_exchange)) {
    // One step swaps the two names, so nothing else can take the name in between; `from` then names
    // what was at `to`, which goes unless it is not the link looked at.
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_EXCHANGE) == 0) {
      if (still_the_link(identity_at(from_folder, from.c_str()))) {
        (void)::unlinkat(from_folder, from.c_str(), 0);
        return {};
      }
      (void)::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_EXCHANGE);
      return fail(EEXIST);
    }
    if (!rename_flag_unsupported(errno)) return fail();
  }
  // The link goes aside under a name of its own, then the name is free for whoever places first.
  const std::string aside = fresh_part_name();
  if (::renameat(to_folder, to.c_str(), to_folder, aside.c_str()) != 0) return fail();
  if (!still_the_link(identity_at(to_folder, aside.c_str()))) {
    // Something else had taken the name meanwhile: it goes back.
    (void)place(to_folder, aside, to_folder, to);
    return fail(EEXIST);
  }
  (void)::unlinkat(to_folder, aside.c_str(), 0);
  return place(from_folder, from, to_folder, to);
}

}  // namespace

std::expected<void, IoError> move_no_replace_at(const Handle& from_folder, std::string_view from_name,
                                                const Handle& to_folder, std::string_view to_name, DanglingLink dangling) {
  if (int refused = single_name_error(from_name)) return fail(refused);
  if (int refused = single_name_error(to_name)) return fail(refused);
  const std::string from(from_name), to(to_name);
  for (int tries = 0;; ++tries) {
    auto placed = place(from_folder.fd(), from, to_folder.fd(), to);
    if (placed || dangling == DanglingLink::Keep || !placed.error().is(std::errc::file_exists) || tries == 8)
      return placed;
    // Something is at the name: only a link that leads nowhere may give way.
    auto there = identity_at(to_folder.fd(), to.c_str());
    if (!there) continue;  // gone meanwhile
    struct stat leads {};
    if (!S_ISLNK(there->mode) || ::fstatat(to_folder.fd(), to.c_str(), &leads, 0) == 0) return placed;
    auto taken = take_place_of_link(from_folder.fd(), from, to_folder.fd(), to, *there);
    if (taken || !taken.error().is(std::errc::no_such_file_or_directory)) return taken;
  }
}

InjectedMissingMoveCalls::InjectedMissingMoveCalls(MissingMoveCalls missing) : missing_(missing) {
  MissingCalls& all = missing_calls();
  if (missing_.rename_no_replace) all.rename_no_replace.fetch_add(1);
  if (missing_.rename_exchange) all.rename_exchange.fetch_add(1);
  if (missing_.hard_links) all.hard_links.fetch_add(1);
}

InjectedMissingMoveCalls::~InjectedMissingMoveCalls() {
  MissingCalls& all = missing_calls();
  if (missing_.rename_no_replace) all.rename_no_replace.fetch_sub(1);
  if (missing_.rename_exchange) all.rename_exchange.fetch_sub(1);
  if (missing_.hard_links) all.hard_links.fetch_sub(1);
}

namespace {

std::expected<DIR*, IoError> listing_of(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int saved = errno;
    ::close(fd);
    return fail(saved);
  }
  return dir;
}

}  // namespace

std::expected<FolderListing, IoError> FolderListing::open(const Handle& folder) {
  int fd = openat_retrying(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail();
  auto dir = listing_of(fd);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return FolderListing(*dir);
}

std::expected<FolderListing, IoError> FolderListing::open_beneath(const Handle& folder, std::string_view relative) {
  const int fd = open_beneath_fd(folder, relative.empty() ? std::string_view(".") : relative, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(-fd);
  auto dir = listing_of(fd);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return FolderListing(*dir);
}

FolderListing::~FolderListing() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

FolderListing FolderListing::reads_checked(FolderListing listing, std::function<int()> before_read) {
  listing.before_read_ = std::move(before_read);
  return listing;
}

std::optional<std::expected<ListedItem, IoError>> FolderListing::next() {
  auto* dir = static_cast<DIR*>(dir_);
  for (;;) {
    if (failure_) return std::nullopt;
    if (before_read_)
      if (int number = before_read_()) {
        failure_ = IoError::from_errno(number);
        return std::nullopt;
      }
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) failure_ = IoError::last();
      return std::nullopt;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct statx st {};
    if (::statx(::dirfd(dir), item->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0)
      return std::expected<ListedItem, IoError>(fail());
    return ListedItem{std::string(name), from_statx(st), mount_of(st)};
  }
}

std::expected<void, IoError> copy_contents(const File& from, const File& to) {
  struct stat st {};
  if (::fstat(from.fd(), &st) != 0) return fail();
  if (auto copied = copy_data(from.fd(), to.fd()); !copied) return copied;
  // A drive that cannot keep the mode and the times still gets the data.
  (void)::fchmod(to.fd(), st.st_mode & 07777);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(to.fd(), times);
  return {};
}

std::expected<Replaced, IoError> replace_whole(const fs::path& temporary, const fs::path& target, std::string_view bytes,
                                               const ReplaceOptions& options) {
  if (int number = injected(target, ReplaceStep::Create)) return fail(number);
  // Whatever stands at the temporary name goes as itself and the file is made new, so a link put
  // there never makes the replace write through it into the file it points to.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail();
  int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
  if (fd < 0) return fail();
  std::optional<IoError> failure;
  const auto step = [&](ReplaceStep which, auto&& run) {
    if (failure) return;
    if (int number = injected(target, which)) failure = IoError::from_errno(number);
    else if (auto done = run(); !done) failure = std::move(done.error());
  };
  const auto os = [](bool ok) -> std::expected<void, IoError> {
    if (ok) return {};
    return fail();
  };
  // A temporary file left by an earlier attempt keeps its old mode unless it is set again.
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) failure = IoError::last();
  step(ReplaceStep::Write, [&] { return write_all(fd, bytes); });
  step(ReplaceStep::Flush, [&] { return os(::fsync(fd) == 0); });
  if (::close(fd) != 0 && !failure) failure = IoError::last();
  step(ReplaceStep::Rename, [&] { return os(::rename(temporary.c_str(), target.c_str()) == 0); });
  if (failure) {
    if (!options.keep_temporary) ::unlink(temporary.c_str());
    return std::unexpected(std::move(*failure));
  }
  Replaced replaced;
  if (int number = injected(target, ReplaceStep::FolderFlush)) {
    replaced.folder_unflushed = IoError::from_errno(number);
  } else if (auto flushed = flush_folder(target.parent_path()); !flushed) {
    replaced.folder_unflushed = std::move(flushed.error());
  }
  return replaced;
}

InjectedReplaceFailure::InjectedReplaceFailure(fs::path target, ReplaceStep step, int error_number) {
  Injections& all = injections();
  std::lock_guard held(all.lock);
  id_ = all.next_id++;
  all.active.push_back({id_, target.lexically_normal(), step, error_number});
  all.any.store(true, std::memory_order_release);
}

InjectedReplaceFailure::~InjectedReplaceFailure() {
  Injections& all = injections();
  std::lock_guard held(all.lock);
  std::erase_if(all.active, [&](const Injection& injection) { return injection.id == id_; });
  all.any.store(!all.active.empty(), std::memory_order_release);
}

std::expected<void, IoError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail();
  return {};
}

namespace {

bool set_modified_time_of(int fd, std::int64_t seconds) {
  if (seconds < earliest_file_time || seconds > latest_file_time) return false;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ::futimens(fd, times) == 0;
}

}  // namespace

bool set_modified_time(const File& file, std::int64_t seconds) { return set_modified_time_of(file.fd(), seconds); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<File, IoError> File::open_read(const fs::path& path) {
  int fd = open_retrying(path.c_str(), read_flags);
  if (fd < 0) return fail();
  auto kept = keep_if_regular(fd);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return File(*kept);
}

namespace {

// The entry `name` in `folder` opened with `flags`, its last link never followed, kept only when it is
// a regular file.
std::expected<int, IoError> open_regular_at(const Handle& folder, std::string_view name, int flags, mode_t mode = 0) {
  if (int refused = single_name_error(name)) return fail(refused);
  int fd = openat_retrying(folder.fd(), std::string(name).c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return fail();
  return keep_if_regular(fd);
}

}  // namespace

std::expected<File, IoError> File::open_read_at(const Handle& folder, std::string_view name) {
  auto fd = open_regular_at(folder, name, read_flags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(*fd);
}

std::expected<File, IoError> File::create_new_at(const Handle& folder, std::string_view name, mode_t mode) {
  if (int refused = single_name_error(name)) return fail(refused);
  int fd = openat_retrying(folder.fd(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return fail();
  return File(fd);
}

std::expected<File, IoError> File::open_write_at(const Handle& folder, std::string_view name) {
  auto fd = open_regular_at(folder, name, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(*fd);
}

std::expected<File, IoError> File::open_or_create_at(const Handle& folder, std::string_view name, mode_t mode) {
  auto fd = open_regular_at(folder, name, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(*fd);
}

std::expected<File, IoError> File::hold_at(const Handle& folder, std::string_view name) {
  if (int refused = single_name_error(name)) return fail(refused);
  int fd = openat_retrying(folder.fd(), std::string(name).c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) return fail();
  return File(fd);
}

std::expected<std::uint64_t, IoError> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail();
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<Metadata, IoError> File::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail();
  return from_stat(st);
}

std::expected<File, IoError> File::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last());
  return File(fd);
}

std::expected<void, IoError> File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (got == 0) return std::unexpected(IoError::with_text("failed to fill whole buffer", std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::size_t, IoError> File::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t got = ::read(fd_, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail();
  }
}

std::expected<void, IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return put_all(fd_, data, offset);
}

std::expected<void, IoError> File::truncate(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail();
  return {};
}

std::expected<void, IoError> File::flush() {
  if (fd_ < 0) return fail(EBADF);
  return {};
}

std::expected<void, IoError> File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) return fail(EBADF);
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
    return fail();
  return {};
}

std::expected<void, IoError> File::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail();
  return {};
}

std::expected<std::string, IoError> read_whole_file(const fs::path& path, std::size_t most) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  // The size is only a hint: a file that grows or shrinks meanwhile is read to where it ends.
  if (auto size = file->size(); size && *size > 0)
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, most)));
  std::uint8_t buffer[65536];
  for (;;) {
    // One byte past the bound tells a file that is longer from one that ends there.
    const std::size_t room = most - content.size();
    auto got = file->read_some(std::span(buffer, room < sizeof buffer ? room + 1 : sizeof buffer));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return content;
    if (*got > room) return fail(EFBIG);
    content.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) { return put_all(fd, data, std::nullopt); }

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  return put_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), std::nullopt);
}

}  // namespace pellix::platform
