/*
 * Carries out each file operation of the FileSystem interface on the real system. Most methods
 * hand their arguments straight to the free function or the File or FolderListing member that does
 * the work, and pass its result or IoError back as it comes. Callers get the one instance from
 * system_files(), open a folder by path, and then work from the Handle or File that gives them.
 * The class holds no state, so what lasts between calls lives in those descriptors and on the
 * drive.
 */
#include "pellix/platform/file_system.h"

#include <sys/statvfs.h>

#include "pellix/platform/disk_sync.h"
#include "pellix/platform/drives.h"

namespace pellix::platform {

namespace {

class SystemFiles final : public FileSystem {
public:
  std::expected<Handle, IoError> open_folder(const std::filesystem::path& folder) const override {
    // The namespace must be spelled out: a bare open_folder would find this member first and call
    // itself without end. The same holds for the other calls that share their method's name.
    return platform::open_folder(folder);
  }
  std::expected<Handle, IoError> open_entry_at(const Handle& folder, std::string_view name, bool folder_only) const override {
    return platform::open_entry_at(folder, name, folder_only);
  }
  // Links and other mounts on the way are refused by openat2 itself. A kernel without that call
  // gives ENOSYS; no step-by-step walk takes its place.
  std::expected<Handle, IoError> open_beneath(const Handle& folder, std::string_view relative,
                                              bool keep_last_link) const override {
    return platform::open_beneath(folder, relative, keep_last_link);
  }
  std::expected<Handle, IoError> open_parent(const Handle& folder) const override { return platform::open_parent(folder); }
  std::expected<Metadata, IoError> metadata_at(const Handle& folder, std::string_view name, bool follow_links) const override {
    return platform::metadata_at(folder, name, follow_links);
  }
  std::expected<std::string, IoError> read_link_at(const Handle& folder, std::string_view name) const override {
    return platform::read_link_at(folder, name);
  }
  // Opens "." anew from the handle, since an O_PATH descriptor cannot be read; each listing so has
  // its own read position.
  std::expected<FolderListing, IoError> list(const Handle& folder) const override { return FolderListing::open(folder); }
  std::expected<File, IoError> open_read_at(const Handle& folder, std::string_view name) const override {
    return File::open_read_at(folder, name);
  }
  std::expected<File, IoError> open_write_at(const Handle& folder, std::string_view name) const override {
    return File::open_write_at(folder, name);
  }
  std::expected<File, IoError> create_new_at(const Handle& folder, std::string_view name, mode_t mode) const override {
    return File::create_new_at(folder, name, mode);
  }
  std::expected<File, IoError> open_or_create_at(const Handle& folder, std::string_view name, mode_t mode) const override {
    return File::open_or_create_at(folder, name, mode);
  }
  // The descriptor is O_PATH: it pins the entry, of whatever type, but cannot be read or written.
  std::expected<File, IoError> hold_at(const Handle& folder, std::string_view name) const override {
    return File::hold_at(folder, name);
  }
  std::expected<void, IoError> make_folder_at(const Handle& folder, std::string_view name) const override {
    return platform::make_folder_at(folder, name);
  }
  std::expected<void, IoError> remove_file_at(const Handle& folder, std::string_view name) const override {
    return platform::remove_file_at(folder, name);
  }
  std::expected<void, IoError> remove_empty_folder_at(const Handle& folder, std::string_view name) const override {
    return platform::remove_empty_folder_at(folder, name);
  }
  // A name already gone counts as removed. A folder on another mount stops the removal with EBUSY,
  // and what went before that stays gone.
  std::expected<void, IoError> remove_tree_at(const Handle& folder, std::string_view name) const override {
    return platform::remove_tree_at(folder, name);
  }
  std::expected<void, IoError> move_replace_at(const Handle& from_folder, std::string_view from, const Handle& to_folder,
                                               std::string_view to) const override {
    return platform::move_replace_at(from_folder, from, to_folder, to);
  }
  std::expected<void, IoError> move_no_replace_at(const Handle& from_folder, std::string_view from, const Handle& to_folder,
                                                  std::string_view to, DanglingLink dangling) const override {
    return platform::move_no_replace_at(from_folder, from, to_folder, to, dangling);
  }
  // Fills all of `out` or fails: a file of 10 bytes asked for 8 at offset 4 gives an error, not 6
  // bytes. The file's own position does not move.
  std::expected<void, IoError> read_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return file.read_exact_at(offset, out);
  }
  // Both descriptors share one file position, so a plain read through either moves the other.
  std::expected<File, IoError> duplicate(const File& file) const override { return file.duplicate(); }
  std::expected<void, IoError> write_at(File& file, std::uint64_t offset, std::span<const std::uint8_t> data) const override {
    return file.write_all_at(offset, data);
  }
  std::expected<void, IoError> truncate(File& file, std::uint64_t length) const override { return file.truncate(length); }
  // Copies from where both files stand, so they should be at their start. Mode and times are kept
  // only where the drive allows it.
  std::expected<void, IoError> copy_contents(const File& from, const File& to) const override {
    return platform::copy_contents(from, to);
  }
  std::expected<void, IoError> sync_file(const File& file, const std::filesystem::path& shown) const override {
    return platform::sync_file(file.fd(), shown);
  }
  std::expected<void, IoError> sync_folder(const Handle& folder, const std::filesystem::path& shown) const override {
    return platform::sync_folder_at(folder.fd(), shown);
  }
  // Unlike disk_space, a failure comes back as an error, so a full drive (0 free) can be told from
  // one that did not answer.
  std::expected<DiskSpace, IoError> space(const Handle& folder) const override {
    struct statvfs info {};
    int rc;
    do {
      rc = ::fstatvfs(folder.fd(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::last());
    // Both counts are in units of f_frsize, not f_bsize: 1000 available blocks of 4096 give
    // 4096000 bytes. f_bavail leaves out the blocks reserved for root, which f_bfree would count.
    return DiskSpace{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                     static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
  }
  std::expected<bool, IoError> on_kernel_file_system(const Handle& entry) const override {
    return platform::on_kernel_file_system(entry.fd());
  }
  std::expected<FileSystemIdentity, IoError> drive_identity(const Handle& folder) const override {
    return file_system_identity(folder.fd());
  }
};

}  // namespace

const std::shared_ptr<const FileSystem>& system_files() {
  // Made on the first call, once even when threads race for it; later calls return a reference to
  // the same pointer.
  static const std::shared_ptr<const FileSystem> files = std::make_shared<SystemFiles>();
  return files;
}

}  // namespace pellix::platform
