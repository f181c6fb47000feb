#include "pellix/platform/drives.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <sys/statvfs.h>

#include "pellix/platform/files.h"

namespace pellix::platform {
namespace fs = std::filesystem;

namespace {

std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::set<std::string, std::less<>>& network_types() {
  static const std::set<std::string, std::less<>> types = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs",
                                                           "sshfs", "9p", "davfs", "fuse.rclone", "afs"};
  return types;
}

bool is_disc_type(std::string_view type) { return type == "iso9660" || type == "udf"; }

std::string read_small_file(const fs::path& path) { return read_whole_file(path).value_or(""); }

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c;
}

// The kernel marks removable media per disk; a partition inherits its disk's mark.
bool marked_removable(const fs::path& sys_block, const std::string& device_name) {
  auto entry = sys_block / device_name;
  auto flag = read_small_file(entry / "removable");
  if (flag.empty()) flag = read_small_file(canonical_or_same(entry).parent_path() / "removable");
  return !flag.empty() && flag[0] == '1';
}

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

DriveKind kind_of(const MountEntry& m, const fs::path& device, const DriveSources& sources) {
  if (network_types().contains(m.fs_type)) return DriveKind::Network;
  auto name = device.filename().string();
  if (is_disc_type(m.fs_type) || name.starts_with("sr")) return DriveKind::Cdrom;
  if (marked_removable(sources.sys_block, name) || under(m.mount_point, "/media") ||
      under(m.mount_point, "/run/media"))
    return DriveKind::Removable;
  if (device.string().starts_with("/dev/")) return DriveKind::Fixed;
  return DriveKind::Other;
}

std::map<fs::path, std::string> labels_by_device(const fs::path& by_label) {
  std::map<fs::path, std::string> labels;
  std::error_code ec;
  for (fs::directory_iterator it(by_label, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code target_ec;
    auto target = fs::canonical(it->path(), target_ec);
    if (!target_ec) labels.emplace(target, decode_label(it->path().filename().string()));
  }
  return labels;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, mount_point, type;
    if (!(fields >> source >> mount_point >> type)) continue;
    entries.push_back({decode_octal_escapes(source), decode_octal_escapes(mount_point), decode_octal_escapes(type)});
  }
  return entries;
}

std::string decode_label(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      int hi = hex_value(name[i + 2]), lo = hex_value(name[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>((hi << 4) | lo);
        i += 3;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

std::vector<MountedDrive> mounted_drives(const DriveSources& sources) {
  auto entries = parse_mount_table(read_small_file(sources.mount_table));
  std::sort(entries.begin(), entries.end(),
            [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });

  auto labels = labels_by_device(sources.by_label);
  std::set<std::string> seen_devices;
  std::vector<MountedDrive> drives;
  for (const auto& m : entries) {
    bool network = network_types().contains(m.fs_type);
    bool block = m.source.starts_with("/dev/") && m.fs_type != "squashfs";
    if (!network && !block) continue;
    // Bind mounts of single files (containers do this) are not drives.
    if (!is_directory(m.mount_point)) continue;
    fs::path device = block ? canonical_or_same(m.source) : fs::path(m.source);
    if (!seen_devices.insert(device.string()).second) continue;

    MountedDrive d;
    d.root = m.mount_point;
    d.kind = kind_of(m, device, sources);
    if (auto it = labels.find(device); block && it != labels.end()) d.label = it->second;
    auto space = disk_space(m.mount_point);
    d.free = space.free;
    d.total = space.total;
    drives.push_back(std::move(d));
  }
  return drives;
}

DiskSpace disk_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return {};
  return {static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
          static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

bool is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace pellix::platform
