#pragma once
// Files and folders as the host's file jobs need them: acting beneath an open folder one name at a
// time (metadata, listings that never follow links, making, removal, moves with or without replacing),
// a file handle with positioned reads and writes and a copy carrying the mode and the times; and the
// few calls by path name the host's own files need (metadata, canonical paths, whole-file reads and
// replaces, removal).
// Whole files are read, written and replaced only here, so a test can make a replace fail at any step.
// Every failure is the operating system's error number.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

struct Metadata {
  bool folder = false;
  bool link = false;  // only when links are not followed
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;  // since 1970, floor
  std::uint32_t mtime_nanos = 0;
  mode_t mode = 0;
  bool regular = false;  // neither a folder nor a link, a FIFO, a device or a socket
  dev_t device = 0;
  ino_t inode = 0;
  // When the entry itself last changed (ctime): set by the system at every change, by nobody at will.
  std::int64_t ctime_seconds = 0;
  std::uint32_t ctime_nanos = 0;
};

std::expected<Metadata, IoError> metadata(const std::filesystem::path& path, bool follow_links);
// Absolute, with every link, "." and ".." resolved; fails when a part does not exist.
std::expected<std::filesystem::path, IoError> canonical(const std::filesystem::path& path);

struct ListedItem {
  std::string name;  // the raw bytes of the name
  Metadata meta;     // of the item itself, links not followed
  std::uint64_t mount = 0;  // the mount it lies in, as Handle::mount numbers them
};

class Handle;

// The entries of one folder, without "." and "..". An item that vanished or cannot be described is
// delivered as its error. A folder that opened can still fail to be read (a process's folder in /proc
// that has just ended, a failing disk): the listing then ends there, and failure() tells why, since
// the same read would fail again at every call.
class FolderListing {
public:
  // The folder a handle names.
  static std::expected<FolderListing, IoError> open(const Handle& folder);
  // `relative` beneath `folder` (the folder itself when empty), opened in one call as `open_beneath`
  // does: ELOOP when a link is on the way, EXDEV when a mount is, ENOSYS where the kernel lacks the call.
  static std::expected<FolderListing, IoError> open_beneath(const Handle& folder, std::string_view relative);
  // `listing`, with every read of the folder first put to `before_read`, which fails it with the
  // error number it answers or lets it go on at 0: how a wrapper of the file seam fails a listing.
  static FolderListing reads_checked(FolderListing listing, std::function<int()> before_read);
  FolderListing(FolderListing&& other) noexcept
      : dir_(std::exchange(other.dir_, nullptr)),
        before_read_(std::move(other.before_read_)),
        failure_(std::move(other.failure_)) {}
  FolderListing& operator=(FolderListing&&) = delete;
  ~FolderListing();

  // None at the end, or once the folder could not be read further.
  std::optional<std::expected<ListedItem, IoError>> next();
  // Why the listing ended before the folder's end; none while it has not, or when it reached the end.
  const std::optional<IoError>& failure() const { return failure_; }

private:
  explicit FolderListing(void* dir) : dir_(dir) {}
  void* dir_;  // DIR*
  std::function<int()> before_read_;
  std::optional<IoError> failure_;
};

// ---- Acting beneath an open folder ----
// The file jobs hold a folder open and name entries by one name in it, so a second program renaming
// folders meanwhile cannot take a job anywhere else: no call here follows a link at the name it is
// given unless it says so. A name is one component: "/", "." and ".." are refused (EINVAL).

// A descriptor that only names an entry (O_PATH): nothing is read or written through it, so opening
// one never blocks on a FIFO or wakes a device.
class Handle {
public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Handle& operator=(Handle&& other) noexcept;
  ~Handle();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Of what it names; a handle of a link describes the link.
  std::expected<Metadata, IoError> metadata() const;
  // The device of the file system it lies on, as the kernel knows it without asking the file system
  // (which may be a network share or a FUSE program that does not answer).
  std::expected<dev_t, IoError> device() const;
  // The mount it lies in, as the kernel numbers them (its device where the kernel does not tell), told
  // the same way: two entries of other numbers lie on different mounts, a folder bound in from
  // elsewhere on the same drive included.
  std::expected<std::uint64_t, IoError> mount() const;
  std::expected<Handle, IoError> duplicate() const;

private:
  int fd_ = -1;
};

// What opening anything but a regular file or a folder for reading gives: "not a regular file", with
// the error number of a refused permission.
IoError not_a_regular_file();
// A fresh temporary name of the host's own kind, ".pellix-{32 hex digits}.part", which listings and the
// leftover sweep already know.
std::string fresh_part_name();

// A folder by its path, links followed.
std::expected<Handle, IoError> open_folder(const std::filesystem::path& folder);
// The entry `name` in `folder`; a link is opened as itself. With `folder_only`, anything but a folder
// (a link included) fails with ENOTDIR.
std::expected<Handle, IoError> open_entry_at(const Handle& folder, std::string_view name, bool folder_only = false);
// The folder that holds `folder` now.
std::expected<Handle, IoError> open_parent(const Handle& folder);
// `relative` (names joined by "/") beneath `folder` in one call where the kernel has one that never
// follows a link nor enters another mount (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_XDEV): ELOOP when a link is on the way (a last one too, unless `keep_last_link`), EXDEV
// when a mount is, so that the caller looks at what is mounted there; ENOSYS where the kernel lacks
// the call.
std::expected<Handle, IoError> open_beneath(const Handle& folder, std::string_view relative, bool keep_last_link);
std::expected<Metadata, IoError> metadata_at(const Handle& folder, std::string_view name, bool follow_links);
// The text of the link `name`.
std::expected<std::string, IoError> read_link_at(const Handle& folder, std::string_view name);
std::expected<void, IoError> make_folder_at(const Handle& folder, std::string_view name);
// The entry itself: a link is removed, never what it points to.
std::expected<void, IoError> remove_file_at(const Handle& folder, std::string_view name);
std::expected<void, IoError> remove_empty_folder_at(const Handle& folder, std::string_view name);
// The folder and everything in it, walked by descriptors: links inside are removed, not followed, and
// a folder swapped for a link meanwhile is never entered.
std::expected<void, IoError> remove_tree_at(const Handle& folder, std::string_view name);
// Replaces what is at `to` (a file, or an empty folder by a folder).
std::expected<void, IoError> move_replace_at(const Handle& from_folder, std::string_view from, const Handle& to_folder,
                                             std::string_view to);

// Whether a move that must not replace may take the place of a link that leads nowhere.
enum class DanglingLink { Keep, Replace };
// Within one drive, only while `to` is free (with DanglingLink::Replace a link leading nowhere counts as
// free); else EEXIST. However many movers race for one name, and whatever the drive lacks (renaming
// without replacing, swapping two names, hard links), exactly one of them gets it.
std::expected<void, IoError> move_no_replace_at(const Handle& from_folder, std::string_view from,
                                                const Handle& to_folder, std::string_view to,
                                                DanglingLink dangling = DanglingLink::Keep);

// For tests: while one lives, moves that must not replace go on as on a drive without the calls it
// names, so that each way round can be raced.
struct MissingMoveCalls {
  bool rename_no_replace = false;
  bool rename_exchange = false;
  bool hard_links = false;
};
class InjectedMissingMoveCalls {
public:
  explicit InjectedMissingMoveCalls(MissingMoveCalls missing);
  InjectedMissingMoveCalls(const InjectedMissingMoveCalls&) = delete;
  InjectedMissingMoveCalls& operator=(const InjectedMissingMoveCalls&) = delete;
  ~InjectedMissingMoveCalls();

private:
  MissingMoveCalls missing_;
};

// How replace_whole makes its temporary file and what a failure leaves.
struct ReplaceOptions {
  // The new file's mode, less the umask.
  mode_t mode = 0644;
  // `mode` exactly, umask or not, even on a temporary file an earlier attempt left with another mode.
  bool exact_mode = false;
  // A failed replace leaves its temporary file, for callers whose one fixed temporary name the next
  // replace simply overwrites.
  bool keep_temporary = false;
};

// A replace that happened. Its folder may not have reached the drive: a power cut could then still
// bring the old file back, which the caller may want to tell.
struct Replaced {
  std::optional<IoError> folder_unflushed;
};

// Writes `bytes` into a new file at `temporary`, flushes it to disk, renames it over `target` and
// flushes the folder, so a reader sees either the old file or the whole new one. What stood at
// `temporary` (a link, another file's second name) is removed as itself first, never written through.
// Unless the options keep it, the temporary file is gone whatever happens.
std::expected<Replaced, IoError> replace_whole(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                               std::string_view bytes, const ReplaceOptions& options = {});

// The steps of replace_whole, each of which a test may make fail.
enum class ReplaceStep { Create, Write, Flush, Rename, FolderFlush };

// For tests: while one lives, every replace of `target` fails at `step` with `error_number`, as a
// full drive (ENOSPC at Write) or a refused rename would; at FolderFlush the replace happens and
// reports its folder unflushed.
class InjectedReplaceFailure {
public:
  InjectedReplaceFailure(std::filesystem::path target, ReplaceStep step, int error_number);
  InjectedReplaceFailure(const InjectedReplaceFailure&) = delete;
  InjectedReplaceFailure& operator=(const InjectedReplaceFailure&) = delete;
  ~InjectedReplaceFailure();

private:
  std::uint64_t id_;
};

// The entry itself: a link is removed, never what it points to.
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// The range of last-write times the host can set: that of Windows file times, 1601 to 30828, so a
// device gets the same answer from every host.
inline constexpr std::int64_t earliest_file_time = -11'644'473'600;
inline constexpr std::int64_t latest_file_time = 910'692'730'085;
class File;
// Sets only the last-write time (seconds since 1970, negative before) of a file open for writing;
// false when it could not.
bool set_modified_time(const File& file, std::int64_t seconds);

// An open file. Others may read, write and delete it meanwhile.
class File {
public:
  File() = default;
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  ~File();

  // Only a regular file: a folder is refused (EISDIR), anything else (a FIFO, a device) too
  // (EACCES, "not a regular file"), and opening never waits for a FIFO's writer.
  static std::expected<File, IoError> open_read(const std::filesystem::path& path);
  // The same for the entry `name` in `folder`, whose last link is not followed (ELOOP).
  static std::expected<File, IoError> open_read_at(const Handle& folder, std::string_view name);
  // A new file for writing, created here and now with `mode` (less the umask); EEXIST when anything,
  // a link included, is at the name.
  static std::expected<File, IoError> create_new_at(const Handle& folder, std::string_view name, mode_t mode = 0666);
  // For writing the entry `name` in `folder`, neither created nor truncated: only a regular file is
  // opened, and a link is refused (ELOOP).
  static std::expected<File, IoError> open_write_at(const Handle& folder, std::string_view name);
  // The regular file `name` in `folder` for reading and writing, created empty when nothing is there;
  // a link is refused (ELOOP), and anything but a regular file too.
  static std::expected<File, IoError> open_or_create_at(const Handle& folder, std::string_view name, mode_t mode = 0666);
  // The entry `name` in `folder`, neither readable nor writable: only keeps the entry (a link itself,
  // not what it points to) in being after its name has gone, so that the cost of freeing a large file
  // falls on whoever drops it.
  static std::expected<File, IoError> hold_at(const Handle& folder, std::string_view name);

  bool is_open() const { return fd_ >= 0; }
  std::expected<std::uint64_t, IoError> size() const;
  std::expected<Metadata, IoError> metadata() const;
  // A descriptor of its own of the same open file (its position shared), for a library that reads it.
  std::expected<File, IoError> duplicate() const;
  // Exactly out.size() bytes from `offset`; an early end of the file is an error.
  std::expected<void, IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Up to out.size() bytes; 0 at the end.
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out);
  // All of `data` at `offset`, as write_all does.
  std::expected<void, IoError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  std::expected<void, IoError> truncate(std::uint64_t length);
  // Hands written data to the operating system; every write already does, so only a closed file
  // fails.
  std::expected<void, IoError> flush();
  // Starts writing the range to the drive and returns without waiting for it. A long stream of writes
  // then leaves little unwritten memory behind, which the system would otherwise write out in one go
  // later, as a rename over another file does.
  std::expected<void, IoError> start_writeback(std::uint64_t offset, std::uint64_t length);
  std::expected<void, IoError> close();
  int fd() const { return fd_; }

private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Everything in `from` from where it stands into `to`, then the mode and the times of `from`; a drive
// that cannot keep those still gets the data.
std::expected<void, IoError> copy_contents(const File& from, const File& to);

// The whole content of a file (links followed), read to its end; a folder fails (EISDIR), and so does
// a file longer than `most` bytes (EFBIG), of which no more than that is read.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                                    std::size_t most = std::numeric_limits<std::size_t>::max());

// All of `data` into `fd` where it stands, through interruptions and short writes; a write that takes
// no bytes is an error.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data);
std::expected<void, IoError> write_all(int fd, std::string_view data);

}  // namespace pellix::platform
