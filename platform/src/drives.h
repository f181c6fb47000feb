#pragma once
// The drives of this machine as the host lists them: the mounted file systems of the mount table that
// hold real storage (block devices and network shares), with free space from statvfs and volume labels
// from the by-label device links (else from the device itself); which file systems are the kernel's own
// rather than storage; and what a mounted drive is known by whatever device it comes back on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

enum class DriveKind { Removable, Fixed, Network, Cdrom, Other };

struct MountedDrive {
  std::string root;   // the mount point
  std::string label;  // the volume label; empty when the device has none
  DriveKind kind = DriveKind::Other;
  std::uint64_t free = 0;   // bytes free for the current user; 0 when the drive cannot be asked
  std::uint64_t total = 0;  // size in bytes; 0 when the drive cannot be asked
};

// Where the listing looks; tests point these at fixtures.
struct DriveSources {
  std::filesystem::path mount_table = "/proc/self/mounts";
  std::filesystem::path by_label = "/dev/disk/by-label";
  std::filesystem::path sys_block = "/sys/class/block";
  std::filesystem::path by_uuid = "/dev/disk/by-uuid";
};

// Sorted by mount point; one entry per device (its first mount point in that order). Never fails: a table that
// cannot be read gives an empty list.
std::vector<MountedDrive> mounted_drives(const DriveSources& sources = {});

struct DiskSpace {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

// Free bytes for the calling user and total bytes of the file system holding `path`; (0, 0) on failure.
DiskSpace disk_space(const std::filesystem::path& path);

// Whether `path`, links followed, names a folder. Never fails.
bool is_directory(const std::filesystem::path& path);

// The fields of one line of a mount table, escapes (\040 and the like) decoded.
struct MountEntry {
  std::string source;
  std::string mount_point;
  std::string fs_type;
};
std::vector<MountEntry> parse_mount_table(std::string_view text);

// A by-label link name with udev's \xNN escapes decoded ("My\x20Disk" is "My Disk").
std::string decode_label(std::string_view name);

// Whether a file system of this type (the mount table's name of it) is one of the kernel's own views of
// itself (its processes, devices, settings and controls: proc, sysfs, devtmpfs, cgroup, debugfs and
// the like) rather than storage. They hold nothing of the user's, and much that is not theirs to give
// (every program's command line and environment), so the host leaves them out of a vault as if they
// were not there.
bool kernel_file_system(std::string_view mount_type);
// Whether what the descriptor names lies on one, told by the mount it lies in and the mount table,
// which the kernel answers itself: nothing asks the file system, which may be a network share or a
// FUSE program that does not answer. An error when it cannot be told: its mount cannot be had, or the
// table cannot be read or does not list it.
std::expected<bool, IoError> on_kernel_file_system(int fd,
                                                   const std::filesystem::path& mount_table = "/proc/self/mountinfo");
// Where the kernel's own file systems are mounted, from the same table, in its order.
std::expected<std::vector<std::string>, IoError> kernel_mount_points(
    const std::filesystem::path& mount_table = "/proc/self/mountinfo");

// What a folder on a mounted drive is known by whichever device the drive comes back on: the device
// number changes when the same drive is mounted from another port or loop device, and another drive
// may come with the same one.
struct FileSystemIdentity {
  std::uint64_t type = 0;  // statfs's f_type
  // The volume's UUID (or serial number), from the by-uuid links, else from the device itself (which
  // only root and the disk group may read); empty when neither tells it.
  std::string uuid;
  std::uint64_t fsid = 0;  // statfs's f_fsid: from the UUID on some file systems, the device number on others
  dev_t device = 0;
  ino_t inode = 0;  // of the folder
  friend bool operator==(const FileSystemIdentity&, const FileSystemIdentity&) = default;
};
// Of the folder the descriptor names.
std::expected<FileSystemIdentity, IoError> file_system_identity(int fd, const DriveSources& sources = {});
// Whether two identities name the same folder of the same drive: by the volume's UUID when both tell
// one, else by statfs's fsid, and by the device number only where the file system gives no fsid.
bool same_drive(const FileSystemIdentity& a, const FileSystemIdentity& b);

}  // namespace pellix::platform
