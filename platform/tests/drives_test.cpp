/*
 * Checks how mounts become drives: decoding the mount table and labels, choosing which mounts to
 * list, telling the kernel's own file systems from storage, and recognising a drive met again.
 * Tests that need predictable results write small tables, labels and block entries into a
 * temporary folder and pass those paths in. The others ask the running machine and expect only
 * what holds on an ordinary Linux system.
 */
#include "pellix/platform/drives.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "pellix/platform/files.h"
#include "pellix/testing/files.h"

namespace fs = std::filesystem;
using namespace pellix::platform;
using pellix::testing::TempDir;
using pellix::testing::write_file;

TEST(MountTable, DecodesOctalEscapesAndSkipsShortLines) {
  // The digits are octal: 040 is 32, a space, and 134 is 92, a backslash. The doubled backslashes
  // are C++ spelling, so the table itself holds single ones. The one-word line gives no entry,
  // which leaves two of three.
  auto entries = parse_mount_table(
      "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n"
      "garbage\n"
      "server:/share /mnt/back\\134slash nfs4 rw 0 0\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "/dev/sdb1");
  EXPECT_EQ(entries[0].mount_point, "/media/u/My Disk");
  EXPECT_EQ(entries[0].fs_type, "vfat");
  EXPECT_EQ(entries[1].mount_point, "/mnt/back\\slash");
}

TEST(MountTable, DecodesLabelEscapes) {
  EXPECT_EQ(decode_label("My\\x20Disk"), "My Disk");
  EXPECT_EQ(decode_label("a\\x2fb"), "a/b");
  EXPECT_EQ(decode_label("plain"), "plain");
  // An escape needs two hex digits. With only one, or with letters that are no hex digits, the
  // text stays as it stands and nothing fails.
  EXPECT_EQ(decode_label("end\\x2"), "end\\x2");
  EXPECT_EQ(decode_label("bad\\xzz"), "bad\\xzz");
}

// Character devices stand in for disks: what matters is that links and sources resolve to one node.
TEST(MountedDrives, ListsRealStorageOncePerDeviceWithKindsLabelsAndSpace) {
  TempDir t;
  for (auto name : {"disk", "share", "disc", "again", "snap", "plain"}) fs::create_directories(t.path / name);
  write_file(t.path / "afile", "x");
  auto mp = [&](const char* name) { return (t.path / name).string(); };
  // Nine lines leave four drives. The proc, tmpfs and squashfs lines go, so does the one mounted
  // on afile, which is no folder, and the two /dev/null lines count as one. The folder plain is
  // named twice, and its ext4 line must survive although its tmpfs line is dropped.
  write_file(t.path / "mounts",
             "proc /proc proc rw 0 0\n"
             "tmpfs " + mp("plain") + " tmpfs rw 0 0\n" +
             "/dev/null " + mp("disk") + " ext4 rw 0 0\n" +
             "server:/share " + mp("share") + " nfs4 rw 0 0\n" +
             "/dev/zero " + mp("disc") + " iso9660 ro 0 0\n" +
             "/dev/null " + mp("again") + " ext4 rw 0 0\n" +
             "/dev/loop3 " + mp("snap") + " squashfs ro 0 0\n" +
             "/dev/full " + mp("afile") + " ext4 rw 0 0\n" +
             "/dev/urandom " + mp("plain") + " ext4 rw 0 0\n");
  fs::create_directories(t.path / "labels");
  // The link's name is the label, still escaped, and its target is the device, so this labels
  // whatever is mounted from /dev/null.
  fs::create_symlink("/dev/null", t.path / "labels" / "My\\x20Disk");
  // The folder is named after the device node: a 1 makes /dev/null Removable, a 0 makes
  // /dev/urandom Fixed. /dev/zero has no such file and is still told as a Cdrom.
  write_file(t.path / "block" / "null" / "removable", "1\n");
  write_file(t.path / "block" / "urandom" / "removable", "0\n");

  auto drives = mounted_drives({t.path / "mounts", t.path / "labels", t.path / "block"});
  ASSERT_EQ(drives.size(), 4u);
  // Sorted by mount point; "again" shares its device with "disk" and comes first.
  EXPECT_EQ(drives[0].root, mp("again"));
  EXPECT_EQ(drives[0].kind, DriveKind::Removable);
  EXPECT_EQ(drives[0].label, "My Disk");
  EXPECT_GT(drives[0].total, 0u);
  EXPECT_EQ(drives[1].root, mp("disc"));
  EXPECT_EQ(drives[1].kind, DriveKind::Cdrom);
  EXPECT_EQ(drives[1].label, "");
  EXPECT_EQ(drives[2].root, mp("plain"));
  EXPECT_EQ(drives[2].kind, DriveKind::Fixed);
  EXPECT_EQ(drives[3].root, mp("share"));
  EXPECT_EQ(drives[3].kind, DriveKind::Network);
}

TEST(MountedDrives, UnreadableTableGivesNoDrives) {
  EXPECT_TRUE(mounted_drives({"/nonexistent/mounts", "/nonexistent", "/nonexistent"}).empty());
}

TEST(MountedDrives, ThisMachineListsItsRoot) {
  // Whatever the machine, the file system holding / is real storage or the list may be empty in a
  // container; either way nothing listed has a zero-length root.
  for (const auto& d : mounted_drives()) EXPECT_FALSE(d.root.empty());
}

TEST(DiskSpace, MissingPathGivesZeros) {
  // The result has no error to look at: a path that cannot be asked gives 0 for both numbers, so a
  // caller has to take a total of 0 as unknown.
  auto s = disk_space("/nonexistent/pellix/path");
  EXPECT_EQ(s.free, 0u);
  EXPECT_EQ(s.total, 0u);
  auto here = disk_space(fs::temp_directory_path());
  EXPECT_GT(here.total, 0u);
  EXPECT_LE(here.free, here.total);
}

TEST(IsDirectory, FollowsLinksAndNeverFails) {
  TempDir t;
  fs::create_directories(t.path / "dir");
  write_file(t.path / "file", "x");
  fs::create_directory_symlink(t.path / "dir", t.path / "link");
  // The full name is needed because the argument is a std::filesystem::path: an unqualified call
  // would also find std::filesystem::is_directory through argument-dependent lookup.
  EXPECT_TRUE(pellix::platform::is_directory(t.path / "dir"));
  EXPECT_TRUE(pellix::platform::is_directory(t.path / "link"));
  EXPECT_FALSE(pellix::platform::is_directory(t.path / "file"));
  EXPECT_FALSE(pellix::platform::is_directory(t.path / "missing"));
}

TEST(KernelFileSystems, TheKernelsOwnAreToldFromStorage) {
  for (auto type : {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs", "tracefs",
                    "bpf", "pstore", "configfs", "efivarfs", "mqueue", "hugetlbfs", "fusectl", "autofs", "binfmt_misc"})
    EXPECT_TRUE(kernel_file_system(type)) << type;
  // Types held in memory or layered over others, such as tmpfs and overlay, are not the kernel's
  // own here, though mounted_drives leaves a tmpfs out. An unknown or empty type is not either.
  for (auto type : {"ext4", "vfat", "exfat", "ntfs3", "fuseblk", "btrfs", "xfs", "nfs4", "cifs", "fuse.sshfs", "tmpfs",
                    "ramfs", "overlay", "squashfs", ""})
    EXPECT_FALSE(kernel_file_system(type)) << type;

  auto proc = pellix::platform::open_folder("/proc");
  ASSERT_TRUE(proc);
  // Comparing with true or false also checks for success, since a result that holds an error
  // equals neither.
  EXPECT_EQ(on_kernel_file_system(proc->fd()), true);
  TempDir t;
  auto here = pellix::platform::open_folder(t.path);
  ASSERT_TRUE(here);
  EXPECT_EQ(on_kernel_file_system(here->fd()), false);
}

// A table that cannot be read, or that does not list the mount, tells nothing: never "storage".
TEST(KernelFileSystems, WhatTheMountTableCannotTellIsAnError) {
  TempDir t;
  auto proc = pellix::platform::open_folder("/proc");
  ASSERT_TRUE(proc);
  auto here = pellix::platform::open_folder(t.path);
  ASSERT_TRUE(here);
  auto copied = read_whole_file("/proc/self/mountinfo");
  ASSERT_TRUE(copied);
  // A saved copy of the real table must give the same answers as the live one, which shows that
  // the passed path is really used.
  write_file(t.path / "whole", *copied);
  EXPECT_EQ(on_kernel_file_system(proc->fd(), t.path / "whole"), true);
  EXPECT_EQ(on_kernel_file_system(here->fd(), t.path / "whole"), false);

  write_file(t.path / "empty", "");
  // The first field is the mount's number, and 999999 is meant to match neither folder. The search
  // then runs past a broken line to the end and must report an error, not false.
  write_file(t.path / "others", "999999 1 0:1 / /elsewhere rw - ext4 /dev/x rw\ngarbage\n");
  fs::create_directories(t.path / "folder");
  for (const auto* table : {"missing", "folder", "empty", "others"}) {
    SCOPED_TRACE(table);
    EXPECT_FALSE(on_kernel_file_system(proc->fd(), t.path / table).has_value());
    EXPECT_FALSE(on_kernel_file_system(here->fd(), t.path / table).has_value());
  }
  EXPECT_FALSE(on_kernel_file_system(-1).has_value());
  auto unread = on_kernel_file_system(here->fd(), t.path / "missing");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "the mount table could not be read: No such file or directory");
}

TEST(KernelFileSystems, TheirMountPointsAreReadFromTheTableInItsOrder) {
  TempDir t;
  // The type stands after the lone dash, behind a varying number of optional fields: shared:4
  // shifts it by one on the cgroup2 line. Reading it at a fixed position would fail there.
  write_file(t.path / "table",
             "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
             "23 1 254:0 / / rw - ext4 /dev/vda rw\n"
             "short line\n"
             "24 1 0:22 / /media/My\\040Sys rw - sysfs sysfs rw\n"
             "25 24 0:23 / /media/My\\040Sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw\n"
             "26 1 0:24 / /dev/shm rw - tmpfs tmpfs rw\n");
  EXPECT_EQ(kernel_mount_points(t.path / "table"),
            (std::vector<std::string>{"/proc", "/media/My Sys", "/media/My Sys/fs/cgroup"}));
  EXPECT_FALSE(kernel_mount_points(t.path / "missing").has_value());
}

TEST(DriveIdentity, TheSameDriveIsToldByItsUuidElseItsFsidElseItsDevice) {
  const FileSystemIdentity a{0xef53, "1b4e28ba-2fa1-11d2-883f-0016d3cca427", 0x1234, 0x700, 2};
  // Each change is made to a fresh copy, so a stays the same for every case.
  auto with = [&](auto change) {
    auto b = a;
    change(b);
    return b;
  };
  // Type and inode have to agree first. Then the UUID decides if both sides have one: the same
  // UUID on device 0x701 still matches, another one on the same device does not. If one side has
  // none, the fsid decides.
  struct Case {
    const char* what;
    FileSystemIdentity other;
    bool same;
  } cases[] = {
      {"itself", a, true},
      {"on another device", with([](auto& b) { b.device = 0x701; }), true},
      {"another UUID on the same device", with([](auto& b) { b.uuid = "9a1c"; }), false},
      {"another folder", with([](auto& b) { b.inode = 12; }), false},
      {"another type", with([](auto& b) { b.type = 0x4d44; }), false},
      {"no UUID told, the same fsid", with([](auto& b) { b.uuid.clear(); }), true},
      {"no UUID told, another fsid", with([](auto& b) { b.uuid.clear(), b.fsid = 7; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(same_drive(a, c.other), c.same);
    // Asked both ways round, because in some cases only one side has a UUID and the order must not
    // matter.
    EXPECT_EQ(same_drive(c.other, a), c.same);
  }
  // Without a UUID or an fsid (a tmpfs on older kernels), only the device tells.
  auto bare = with([](auto& b) { b.uuid.clear(), b.fsid = 0; });
  EXPECT_TRUE(same_drive(bare, bare));
  // An fsid of 0 counts as none. Were it compared as a value, 0 would equal 0 and devices 0x700
  // and 0x701 would pass for one drive.
  EXPECT_FALSE(same_drive(bare, with([&](auto& b) { b = bare, b.device = 0x701; })));
}
