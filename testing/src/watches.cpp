/*
 * Collects folders as pairs of device and inode from two sides, the kernel's list of inotify
 * watches and a walk of the disk, so that a test can compare the two sets directly. Paths would
 * not do, as the kernel's list holds none.
 */
#include "pellix/testing/watches.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

namespace pellix::testing {

namespace fs = std::filesystem;

std::set<FolderIdentity> watched_inodes(const std::string& pid) {
  std::set<FolderIdentity> watched;
  const fs::path process = fs::path("/proc") / pid;
  std::error_code ec;
  // With the error code, a process that is gone or may not be looked into gives an empty set
  // rather than an exception.
  for (const auto& fd : fs::directory_iterator(process / "fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).native() != "anon_inode:inotify") continue;
    std::ifstream info(process / "fdinfo" / fd.path().filename());
    // "inotify wd:1 ino:1a2b sdev:800021 ...": the inode and the kernel's device number, in hex.
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("inotify ")) continue;
      // The space before the key keeps it from matching inside another word, and the 2 skips that
      // space and the colon.
      auto field = [&](const std::string& key) {
        auto at = line.find(" " + key + ":");
        return at == std::string::npos ? 0ull : std::stoull(line.substr(at + key.size() + 2), nullptr, 16);
      };
      const auto kernel_device = field("sdev");
      // The kernel keeps the minor number in the low 20 bits: sdev 800021 is major 8, minor 0x21.
      // makedev repacks the two the way st_dev holds them, or the sets would never match.
      watched.insert({makedev(kernel_device >> 20, kernel_device & 0xfffff), static_cast<ino_t>(field("ino"))});
    }
  }
  return watched;
}

std::set<FolderIdentity> folders_in(const fs::path& top) {
  std::set<FolderIdentity> folders;
  struct stat st {};
  if (::lstat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.insert({st.st_dev, st.st_ino});
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // lstat looks at a link itself, so a link to a folder is not taken for one.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.insert({st.st_dev, st.st_ino});
  }
  return folders;
}

}  // namespace pellix::testing
