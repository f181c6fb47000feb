#pragma once
// The drives of this machine as the host lists them: the mounted file systems of the mount table that
// hold real storage (block devices and network shares), with free space from statvfs and volume labels
// from the by-label device links.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace pellix::platform
