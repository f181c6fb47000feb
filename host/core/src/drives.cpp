/*
 * Turns what the platform layer reports about drives and paths into the values and strings the
 * host shows, keeping no state of its own. list_drives stores each drive's kind as a word from
 * kind_text, and drive_name reads that word back through shown_kind, so both must spell it alike.
 */
#include "pellix/host/core/drives.h"

#include "pellix/host/core/text.h"
#include "pellix/json/utf8.h"
#include "pellix/platform/drives.h"

namespace pellix::host {

namespace {

std::string kind_text(platform::DriveKind k) {
  switch (k) {
    case platform::DriveKind::Removable: return "removable";
    case platform::DriveKind::Fixed: return "fixed";
    case platform::DriveKind::Network: return "network";
    case platform::DriveKind::Cdrom: return "cdrom";
    case platform::DriveKind::Other: return "other";
  }
  // Reached only by a value that is none of the enumerators.
  return "other";
}

std::string shown_kind(std::string_view kind) {
  if (kind == "removable") return "Removable Disk";
  if (kind == "network") return "Network Drive";
  if (kind == "cdrom") return "Disc Drive";
  // "fixed", "other" and unknown words all end here.
  return "Local Disk";
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

DriveInfo drive_info(std::string root, std::string label, std::string kind, std::uint64_t free, std::uint64_t total) {
  return {std::move(root), std::move(label), std::move(kind), free, total};
}

std::vector<DriveInfo> list_drives() {
  std::vector<DriveInfo> out;
  for (auto& d : platform::mounted_drives()) out.push_back({d.root, d.label, kind_text(d.kind), d.free, d.total});
  return out;
}

std::string drive_name(const DriveInfo& drive) {
  auto label = text::trim(drive.label);
  // A label that trims to nothing counts as missing, so the kind names the drive.
  std::string name = label.empty() ? shown_kind(drive.kind) : std::string(label);
  // A Windows root (a letter, ":") keeps its letter form; a mount point is shown whole.
  if (drive.root.empty()) return name + " (?:)";
  // The size test comes first because the root may be one character, such as "/".
  if (drive.root.size() >= 2 && is_letter(drive.root[0]) && drive.root[1] == ':')
    return name + " (" + drive.root.substr(0, 1) + ":)";
  return name + " (" + drive.root + ")";
}

std::pair<std::uint64_t, std::uint64_t> disk_space(std::string_view path) {
  auto s = platform::disk_space(std::filesystem::path(std::string(path)));
  return {s.free, s.total};
}

bool is_directory(const std::filesystem::path& path) { return platform::is_directory(path); }

std::string display_path(const std::filesystem::path& path) {
  auto s = json::lossy_utf8(path.native(), json::Replace::EachByte);
  // Tested before the shorter prefix, which matches these paths too: "\\?\UNC\srv\share" becomes
  // "\\srv\share".
  if (s.starts_with("\\\\?\\UNC\\")) return "\\\\" + s.substr(8);
  if (s.starts_with("\\\\?\\")) return s.substr(4);
  return s;
}

}  // namespace pellix::host
