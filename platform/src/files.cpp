#include "pellix/platform/files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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
  m.device = st.st_dev;
  m.inode = st.st_ino;
  return m;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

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

bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<fs::path, IoError> canonical(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail();
  return fs::path(resolved.get());
}

std::expected<FolderListing, IoError> FolderListing::open(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail();
  return FolderListing(dir);
}

FolderListing::~FolderListing() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

std::optional<std::expected<ListedItem, IoError>> FolderListing::next() {
  auto* dir = static_cast<DIR*>(dir_);
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) return std::expected<ListedItem, IoError>(fail());
      return std::nullopt;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::expected<ListedItem, IoError>(fail());
    return ListedItem{std::string(name), from_stat(st)};
  }
}

std::expected<void, IoError> copy_file(const fs::path& from, const fs::path& to) {
  int in = open_retrying(from.c_str(), O_RDONLY);
  if (in < 0) return fail();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } in_closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail();
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // Never write through a link at the target, which could lead anywhere.
  int out = open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) return fail();
  if (auto copied = copy_data(in, out); !copied) {
    ::close(out);
    ::unlink(to.c_str());  // no half copy is left behind
    return copied;
  }
  // The copy carries the mode and the times; a drive that cannot keep them still gets the data.
  (void)::fchmod(out, st.st_mode & 07777);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out, times);
  if (::close(out) != 0) {
    int saved = errno;
    ::unlink(to.c_str());
    return fail(saved);
  }
  return {};
}

std::expected<void, IoError> move_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail();
  return {};
}

std::expected<void, IoError> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail();
  return move_by_link(from, to);
}

std::expected<void, IoError> move_by_link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return fail();
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
    return move_replace(from, to);
  }
  // The file is in place; a name left behind is only a second link to it.
  (void)::unlink(from.c_str());
  return {};
}

std::expected<Replaced, IoError> replace_whole(const fs::path& temporary, const fs::path& target, std::string_view bytes,
                                               const ReplaceOptions& options) {
  if (int number = injected(target, ReplaceStep::Create)) return fail(number);
  int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, options.mode);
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

std::expected<void, IoError> remove_empty_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return fail();
  return {};
}

std::expected<void, IoError> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(IoError(ec));
  return {};
}

std::expected<void, IoError> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail();
  return {};
}

std::expected<void, IoError> make_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(IoError(ec));
  if (!fs::is_directory(path, ec)) return fail(ENOTDIR);
  return {};
}

bool set_modified_time(const fs::path& path, std::int64_t seconds) {
  int fd = open_retrying(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = false;
  if (seconds >= earliest_file_time && seconds <= latest_file_time) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ok = ::futimens(fd, times) == 0;
  }
  ::close(fd);
  return ok;
}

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
  int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return fail();
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  return file;
}

std::expected<File, IoError> File::open_write(const fs::path& path) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0) return fail();
  return File(fd);
}

std::expected<File, IoError> File::create(const fs::path& path) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail();
  return File(fd);
}

std::expected<File, IoError> File::hold(const fs::path& path) {
  int fd = open_retrying(path.c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) return fail();
  return File(fd);
}

std::expected<std::uint64_t, IoError> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail();
  return static_cast<std::uint64_t>(st.st_size);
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

std::expected<std::string, IoError> read_whole_file(const fs::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  // The size is only a hint: a file that grows or shrinks meanwhile is read to where it ends.
  if (auto size = file->size(); size && *size > 0) content.reserve(static_cast<std::size_t>(*size));
  std::uint8_t buffer[65536];
  for (;;) {
    auto got = file->read_some(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return content;
    content.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) { return put_all(fd, data, std::nullopt); }

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  return put_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), std::nullopt);
}

}  // namespace pellix::platform
