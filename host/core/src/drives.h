#pragma once
// The drive list of the dashboard's first screen, the free-space probe, the vault-folder test and the
// way a path is shown to people.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::host {

struct DriveInfo {
  std::string root;  // the mount point
  std::string label;
  std::string kind;  // "removable", "fixed", "network", "cdrom" or "other"
  std::uint64_t free = 0;
  std::uint64_t total = 0;

  friend bool operator==(const DriveInfo&, const DriveInfo&) = default;
};

// Read afresh on every call; may block on slow drives (run it on the blocking pool).
std::vector<DriveInfo> list_drives();
DriveInfo drive_info(std::string root, std::string label, std::string kind, std::uint64_t free, std::uint64_t total);
// The label trimmed, or the kind's shown name ("Local Disk", "Removable Disk", ...), then the place of
// the drive in parentheses: "Backup (/media/u/Backup)", or "Local Disk (C:)" for a drive-letter root.
std::string drive_name(const DriveInfo& drive);
// (free for the calling user, total) in bytes; (0, 0) on failure.
std::pair<std::uint64_t, std::uint64_t> disk_space(std::string_view path);
bool is_directory(const std::filesystem::path& path);
// Invalid UTF-8 replaced; the verbatim prefixes "\\?\UNC\" and "\\?\" of Windows paths removed.
std::string display_path(const std::filesystem::path& path);

}  // namespace pellix::host
