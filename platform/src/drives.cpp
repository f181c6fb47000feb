/*
 * Lists the mounted drives with their kind, label and space, and tells what file system an open
 * descriptor lies on. The listing starts from a table whose lines begin with source, mount point
 * and type, resolves each device to one canonical path, and uses that path to drop repeats and
 * find labels. The checks for kernel file systems read a different table, which also carries mount
 * ids and device numbers. An identity gathers several marks of a file system, and same_drive
 * weighs them from the most to the least lasting.
 */
#include "pellix/platform/drives.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <blkid/blkid.h>
#include <fmt/format.h>

#include "pellix/platform/files.h"

namespace pellix::platform {
namespace fs = std::filesystem;

namespace {

// The mount tables separate fields by spaces, so a space inside a path is written as \040: (0 <<
// 6) | (4 << 3) | 0 = 32. Fields must therefore be split before they are decoded. A backslash
// without three octal digits after it is kept.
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

// An unreadable file reads as empty, which the callers take as no mounts or no removable mark.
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
  // Where the entry is a link into the device tree, sdb1 resolves to a folder inside that of sdb,
  // whose "removable" file has the answer. Without resolving, the parent would be sys_block
  // itself.
  if (flag.empty()) flag = read_small_file(canonical_or_same(entry).parent_path() / "removable");
  return !flag.empty() && flag[0] == '1';
}

// The test for the slash keeps "/media2/x" from counting as under "/media"; a folder is not under
// itself.
bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

DriveKind kind_of(const MountEntry& m, const fs::path& device, const DriveSources& sources) {
  if (network_types().contains(m.fs_type)) return DriveKind::Network;
  auto name = device.filename().string();
  // Tested before the removable mark, which optical drives usually carry too. The device name
  // catches discs with other file systems.
  if (is_disc_type(m.fs_type) || name.starts_with("sr")) return DriveKind::Cdrom;
  if (marked_removable(sources.sys_block, name) || under(m.mount_point, "/media") ||
      under(m.mount_point, "/run/media"))
    return DriveKind::Removable;
  if (device.string().starts_with("/dev/")) return DriveKind::Fixed;
  return DriveKind::Other;
}

// A tag of the volume on a block device ("LABEL", "UUID"), read from its own superblock; empty when
// it has none or the device cannot be read (only root and the disk group may read a disk).
std::string probed_tag(const fs::path& device, const char* tag) {
  struct stat st {};
  // Only block devices are probed; a plain file holding a disk image gives an empty tag.
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  blkid_probe probe = ::blkid_new_probe_from_filename(device.c_str());
  if (!probe) return {};
  ::blkid_probe_enable_superblocks(probe, 1);
  ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  std::string value;
  const char* found = nullptr;
  // A probe that finds nothing, or finds conflicting signatures, does not return 0 and leaves the
  // value empty. The found text belongs to the probe, so it is copied before the probe is freed.
  if (::blkid_do_safeprobe(probe) == 0 && ::blkid_probe_lookup_value(probe, tag, &found, nullptr) == 0 && found)
    value = found;
  ::blkid_free_probe(probe);
  return value;
}

// One line of the kernel's table of this process's mounts, as "36 35 98:0 /mnt1 /mnt/parent rw,noatime
// master:1 - ext3 /dev/root rw": the mount's id, its device, where it is mounted and its type (after the "-").
struct MountInfo {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string mount_point;
  std::string type;
};

// A line without its first five fields or a major:minor pair is skipped, but a table that cannot
// be read is an error, so that callers do not take it for an empty one.
std::expected<std::vector<MountInfo>, IoError> read_mount_info(const fs::path& table) {
  auto text = read_whole_file(table);
  if (!text)
    return std::unexpected(IoError::with_text(fmt::format("the mount table could not be read: {}", text.error().message()),
                                              text.error().code));
  std::vector<MountInfo> mounts;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    MountInfo mount;
    std::string parent, numbers, root;
    if (!(fields >> mount.id >> parent >> numbers >> root >> mount.mount_point)) continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    mount.device = makedev(major_number, minor_number);
    mount.mount_point = decode_octal_escapes(mount.mount_point);
    // The number of optional fields varies, so the type is found by the "-" and not by its
    // position: in the line above, "rw,noatime" and "master:1" are passed over and "ext3" is
    // taken.
    for (std::string field; fields >> field;) {
      if (field != "-") continue;
      fields >> mount.type;
      mount.type = decode_octal_escapes(mount.type);
      break;
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// Keys are resolved device paths, so a lookup needs a resolved path as well. Links that lead
// nowhere are left out, the first of two labels for one device stays, and a missing folder gives
// an empty map.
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

// Only the first three fields are used: "/dev/sda1 /mnt/My\040Disk ext4 rw 0 0" gives the mount
// point "/mnt/My Disk". Shorter lines are dropped.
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

// Undoes the \xHH form in which udev writes special bytes in link names: in "My\x20Disk", (2 << 4)
// | 0 = 32 gives back the space. A malformed escape is kept as text.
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
  // The order decides which mount stands for a device mounted more than once: "/" sorts before
  // "/home", so "/" is kept.
  std::sort(entries.begin(), entries.end(),
            [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });

  auto labels = labels_by_device(sources.by_label);
  std::set<std::string> seen_devices;
  std::vector<MountedDrive> drives;
  for (const auto& m : entries) {
    bool network = network_types().contains(m.fs_type);
    // A squashfs image is mounted through a loop device and would otherwise pass the /dev/ test.
    bool block = m.source.starts_with("/dev/") && m.fs_type != "squashfs";
    if (!network && !block) continue;
    // Bind mounts of single files (containers do this) are not drives.
    if (!is_directory(m.mount_point)) continue;
    // A network source such as "server:/share" is no local path, so it is not resolved.
    fs::path device = block ? canonical_or_same(m.source) : fs::path(m.source);
    // Two names of one device resolve to the same path and count once. The folder test has to come
    // first, or the bind mount of a single file could use up its device's only place.
    if (!seen_devices.insert(device.string()).second) continue;

    MountedDrive d;
    d.root = m.mount_point;
    d.kind = kind_of(m, device, sources);
    if (auto it = labels.find(device); block && it != labels.end()) d.label = it->second;
    // Without udev (a container, a minimal system) there are no links: the volume tells its own.
    else if (block) d.label = probed_tag(device, "LABEL");
    // When the space cannot be read both numbers are 0, and the drive is still listed.
    auto space = disk_space(m.mount_point);
    d.free = space.free;
    d.total = space.total;
    drives.push_back(std::move(d));
  }
  return drives;
}

// Compares whole names. tmpfs is not in the list, so it does not count as a kernel file system.
bool kernel_file_system(std::string_view mount_type) {
  static constexpr std::string_view kernel_types[] = {
      "proc",      "sysfs",       "devtmpfs",  "devpts",  "cgroup",     "cgroup2", "cpuset",     "securityfs",
      "debugfs",   "tracefs",     "bpf",       "pstore",  "configfs",   "efivarfs", "mqueue",    "hugetlbfs",
      "fusectl",   "autofs",      "binfmt_misc", "selinuxfs", "smackfs", "apparmorfs", "nsfs",   "resctrl",
      "rpc_pipefs", "nfsd",       "usbfs",     "openpromfs", "xenfs",
  };
  return std::find(std::begin(kernel_types), std::end(kernel_types), mount_type) != std::end(kernel_types);
}

std::expected<bool, IoError> on_kernel_file_system(int fd, const fs::path& mount_table) {
  struct statx st {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename or a new mount
  // over its path cannot change the answer. AT_STATX_DONT_SYNC settles for cached data and need
  // not wait for a network server.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) {
    const IoError failed = IoError::last();
    return std::unexpected(IoError::with_text(fmt::format("its drive could not be asked: {}", failed.message()), failed.code));
  }
  auto mounts = read_mount_info(mount_table);
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  // By the mount where the kernel tells it: a btrfs subvolume's device is in no line of the table.
  const bool by_id = (st.stx_mask & STATX_MNT_ID) != 0;
  const dev_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
  for (const auto& mount : *mounts) {
    if (by_id ? mount.id == st.stx_mnt_id : mount.device == device) return kernel_file_system(mount.type);
  }
  // No matching mount is an error and not false, which would claim an ordinary file system.
  return std::unexpected(IoError::with_text("the mount table does not list its drive",
                                            std::make_error_code(std::errc::no_such_device)));
}

// Keeps the table's order, and a place mounted twice by such file systems appears twice.
std::expected<std::vector<std::string>, IoError> kernel_mount_points(const fs::path& mount_table) {
  auto mounts = read_mount_info(mount_table);
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  std::vector<std::string> points;
  for (auto& mount : *mounts) {
    if (kernel_file_system(mount.type)) points.push_back(std::move(mount.mount_point));
  }
  return points;
}

std::expected<FileSystemIdentity, IoError> file_system_identity(int fd, const DriveSources& sources) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  FileSystemIdentity identity;
  // Where f_type is a signed 32-bit number, btrfs's 0x9123683E would widen to 0xFFFFFFFF9123683E;
  // the mask gives the same value for either width.
  identity.type = static_cast<std::uint64_t>(info.f_type) & 0xffffffffu;
  static_assert(sizeof info.f_fsid == sizeof identity.fsid);
  // The fsid is an opaque structure, so its bytes are copied as they are; the number serves only
  // for comparison.
  std::memcpy(&identity.fsid, &info.f_fsid, sizeof identity.fsid);
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  // Only a drive on a block device has a volume UUID to find; tmpfs, btrfs and network shares have
  // devices of no disk (major number 0) and give what they have through the fsid.
  if (major(st.st_dev) == 0) return identity;
  std::error_code ec;
  for (fs::directory_iterator it(sources.by_uuid, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat linked {};
    // st_rdev is the device that the node stands for; the node's own st_dev would be that of the
    // file system holding /dev.
    if (::stat(it->path().c_str(), &linked) == 0 && S_ISBLK(linked.st_mode) && linked.st_rdev == st.st_dev) {
      identity.uuid = decode_label(it->path().filename().string());
      return identity;
    }
  }
  // Reached when no link matched. The name is allocated by the library and freed here; if the
  // device cannot be read, the uuid stays empty.
  if (char* name = ::blkid_devno_to_devname(st.st_dev)) {
    identity.uuid = probed_tag(name, "UUID");
    std::free(name);
  }
  return identity;
}

// Two known UUIDs settle the matter, whatever the device numbers say. If either is missing, the
// fsids must match, and device numbers, which can change when a drive is mounted again, count only
// when both fsids are 0. The inodes must match in every case, so both identities have to be taken
// from the same folder or file of the drive.
bool same_drive(const FileSystemIdentity& a, const FileSystemIdentity& b) {
  if (a.type != b.type || a.inode != b.inode) return false;
  if (!a.uuid.empty() && !b.uuid.empty()) return a.uuid == b.uuid;
  if (a.fsid != b.fsid) return false;
  return a.fsid != 0 || a.device == b.device;
}

DiskSpace disk_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return {};
  // f_bavail leaves out blocks reserved for root, and both counts are in units of f_frsize: 1000
  // blocks of 4096 give 4096000 bytes. The cast comes first so that the product is computed in 64
  // bits.
  return {static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
          static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

bool is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace pellix::platform
