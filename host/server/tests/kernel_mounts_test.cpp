// The kernel's own file systems mounted beneath a vault (proc, sysfs, devtmpfs, mqueue) are left out
// of it as if they were not there, while a tmpfs and an ext4 drive mounted beside them are served; a
// vault that is itself one of them is served as a vault that holds nothing; and a removal that meets
// any mount beneath removes nothing. Real mounts, by a real host on loopback, only in a mount namespace
// of its own (host/server/tests/own_mounts.sh).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loop_drive.h"
#include "pellix/testing/watches.h"
#include "server_support.h"
#include "vault_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// Mounts `type` at `at`, or binds `from` there where a fresh one may not be made.
std::optional<std::string> mount_kernel(const char* type, const fs::path& at, const char* from) {
  fs::create_directories(at);
  if (::mount(type, at.c_str(), type, 0, nullptr) == 0) return std::nullopt;
  if (::mount(from, at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) return std::nullopt;
  return fmt::format("cannot mount {} at {}: {}", type, at.native(), std::strerror(errno));
}

pellix::testing::FolderIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}
dev_t device_of(const fs::path& path) { return identity_of(path).first; }

// A host serving `vault` to one paired device.
struct Served {
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;

  explicit Served(const fs::path& vault) {
    auto config = config_without_pin();
    config.vault_path = vault;
    config.vault_name = "Vault";
    s.emplace(std::move(config));
    phone.emplace(s->port);
    s->pair(*phone);
  }
  Reply call(Opcode kind, std::string_view body) { return phone->call(kind, body); }
  // The watcher's first walk of the vault has ended.
  bool walked() {
    auto watcher = run(*s->host.runtime, wait_change_sender(s->state()));
    return watcher && wait_walked(*watcher);
  }
};

// Every name a List answer names.
std::set<std::string> names_in(const Reply& listed) {
  std::set<std::string> names;
  const std::string key = R"("name":")";
  for (auto at = listed.body.find(key); at != std::string::npos; at = listed.body.find(key, at)) {
    at += key.size();
    names.insert(listed.body.substr(at, listed.body.find('"', at) - at));
  }
  return names;
}

struct Mounts {
  TempDir files;
  fs::path vault = fs::canonical(files.path) / "Vault";
  std::string queue = fmt::format("/pellix-kept-{}", ::getpid());
  std::optional<std::string> why_not;

  Mounts() {
    fs::create_directories(vault / "nest");
    std::ofstream(vault / "a.txt") << "on the vault";
    std::ofstream(vault / "nest" / "n.txt") << "nested";
    for (const auto& [type, at, from] : {std::tuple{"proc", "proc", "/proc"}, std::tuple{"sysfs", "sys", "/sys"}}) {
      if (auto failed = mount_kernel(type, vault / at, from)) {
        why_not = failed;
        return;
      }
    }
    // The system's one devtmpfs, so it is only ever read here.
    fs::create_directories(vault / "dev");
    if (::mount("/dev", (vault / "dev").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_not = fmt::format("cannot bind /dev: {}", std::strerror(errno));
      return;
    }
    fs::create_directories(vault / "nest" / "mq");
    if (::mount("mqueue", (vault / "nest" / "mq").c_str(), "mqueue", 0, nullptr) != 0) {
      why_not = fmt::format("cannot mount mqueue: {}", std::strerror(errno));
      return;
    }
    mq_attr attributes{};
    attributes.mq_maxmsg = 1;
    attributes.mq_msgsize = 8;
    const mqd_t made = ::mq_open(queue.c_str(), O_CREAT | O_RDWR, 0600, &attributes);
    if (made == static_cast<mqd_t>(-1)) {
      why_not = fmt::format("cannot make a message queue: {}", std::strerror(errno));
      return;
    }
    ::mq_close(made);
    fs::create_directories(vault / "ram");
    if (::mount("pellix-ram", (vault / "ram").c_str(), "tmpfs", 0, "size=1m") != 0) {
      why_not = fmt::format("cannot mount a tmpfs: {}", std::strerror(errno));
      return;
    }
    std::ofstream(vault / "ram" / "r.txt") << "on tmpfs";
    fs::create_directories(vault / "disk");
    auto disk = LoopDrive::make(files.path / "disk.img", "Disk");
    if (!disk) {
      why_not = disk.error();
      return;
    }
    if (auto mounted = disk->mount_at(vault / "disk"); !mounted) {
      why_not = mounted.error();
      return;
    }
    fs::create_directories(vault / "disk" / "inside");
    std::ofstream(vault / "disk" / "d.txt") << "on ext4";
  }
  ~Mounts() {
    (void)::mq_unlink(queue.c_str());
    for (const auto* at : {"disk", "ram", "nest/mq", "dev", "sys", "proc"}) {
      while (::umount2((vault / at).c_str(), MNT_DETACH) == 0) {
      }
    }
  }
  bool queue_is_there() const {
    const mqd_t opened = ::mq_open(queue.c_str(), O_RDONLY);
    if (opened == static_cast<mqd_t>(-1)) return false;
    ::mq_close(opened);
    return true;
  }
};

}  // namespace

TEST(KernelMountsIsolated, TheKernelsOwnFileSystemsBeneathAVaultAreAbsentAndDrivesBesideThemAreServed) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  Mounts m;
  if (m.why_not) GTEST_SKIP() << *m.why_not;
  Served h(m.vault);

  auto listed = h.call(Opcode::List, R"({"path":""})");
  ASSERT_TRUE(listed.ok()) << listed.body;
  EXPECT_EQ(names_in(listed), (std::set<std::string>{"a.txt", "disk", "nest", "ram"})) << listed.body;

  struct Absent {
    Opcode kind;
    std::string path;
    std::string shown = {};  // what the answer names; empty: the path
  };
  const Absent absent[] = {
      {Opcode::Stat, "proc"},
      {Opcode::Stat, "sys"},
      {Opcode::Stat, "dev"},
      {Opcode::Stat, "proc/self"},
      {Opcode::Stat, "sys/fs"},
      {Opcode::Stat, "dev/null"},
      {Opcode::Stat, "nest/mq"},
      {Opcode::List, "proc"},
      {Opcode::List, "proc/self"},
      {Opcode::List, "sys/kernel"},
      {Opcode::List, "dev"},
      {Opcode::Read, "proc/self/environ"},
      {Opcode::Read, "proc/self/cmdline"},
      {Opcode::Read, "proc/self/status"},
      {Opcode::Read, "sys/kernel/uevent_seqnum"},
      {Opcode::Mkdir, "proc/pellix", "proc"},
      {Opcode::Mkdir, "nest/mq/pellix", "nest/mq"},
  };
  for (const auto& c : absent) {
    SCOPED_TRACE(c.path);
    const std::string body = c.kind == Opcode::Read
                                 ? fmt::format(R"({{"path":"{}","offset":0,"length":100}})", c.path)
                                 : fmt::format(R"({{"path":"{}"}})", c.path);
    expect_error(h.call(c.kind, body), "not_found", (c.shown.empty() ? c.path : c.shown) + " was not found");
  }

  EXPECT_EQ(h.call(Opcode::Read, R"({"path":"ram/r.txt","offset":0,"length":100})").body, "on tmpfs");
  EXPECT_EQ(h.call(Opcode::Read, R"({"path":"disk/d.txt","offset":0,"length":100})").body, "on ext4");
  EXPECT_EQ(names_in(h.call(Opcode::List, R"({"path":"disk"})")), (std::set<std::string>{"d.txt", "inside", "lost+found"}));
  EXPECT_EQ(names_in(h.call(Opcode::List, R"({"path":"nest"})")), (std::set<std::string>{"n.txt"}));
  EXPECT_TRUE(h.call(Opcode::Mkdir, R"({"path":"ram/made"})").ok());
  EXPECT_TRUE(fs::is_directory(m.vault / "ram" / "made"));

  // A copy and a removal walk past them: the copy leaves them out, the removal stops at them.
  ASSERT_TRUE(h.call(Opcode::Copy, R"({"from":"nest","to":"nest copy"})").ok());
  EXPECT_EQ(names_in(h.call(Opcode::List, R"({"path":"nest copy"})")), (std::set<std::string>{"n.txt"}));
  EXPECT_FALSE(h.call(Opcode::Remove, R"({"path":"nest","recursive":true})").ok());
  EXPECT_TRUE(m.queue_is_there());

  // The watcher watches the drives' folders and none of the kernel's.
  ASSERT_TRUE(h.walked());
  const auto watched = pellix::testing::watched_inodes();
  for (const auto* at : {"proc", "sys", "dev", "nest/mq"}) {
    const dev_t kernel = device_of(m.vault / at);
    for (const auto& [device, inode] : watched) EXPECT_NE(device, kernel) << at << " inode " << inode;
  }
  for (const auto* at : {"ram", "disk", "disk/inside"}) EXPECT_TRUE(watched.contains(identity_of(m.vault / at))) << at;
}

// A vault that is itself one of them starts, answers and holds nothing: nothing is listed, found,
// read, made or watched in it.
TEST(KernelMountsIsolated, AVaultOfProcHoldsNothing) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  TempDir files;
  const auto proc = fs::canonical(files.path) / "proc";
  if (auto failed = mount_kernel("proc", proc, "/proc")) GTEST_SKIP() << *failed;
  {
    Served h(proc);
    EXPECT_EQ(h.call(Opcode::List, R"({"path":""})").body, R"({"entries":[]})");
    EXPECT_TRUE(h.call(Opcode::Stat, R"({"path":""})").ok());
    expect_error(h.call(Opcode::Stat, R"({"path":"self"})"), "not_found", "self was not found");
    expect_error(h.call(Opcode::List, R"({"path":"1"})"), "not_found", "1 was not found");
    expect_error(h.call(Opcode::Read, R"({"path":"self/environ","offset":0,"length":100})"), "not_found",
                 "self/environ was not found");
    expect_error(h.call(Opcode::Mkdir, R"({"path":"pellix"})"), "denied", "pellix: permission denied");
    // At most the top is watched.
    ASSERT_TRUE(h.walked());
    const dev_t kernel = device_of(proc);
    int watched = 0;
    for (const auto& [device, inode] : pellix::testing::watched_inodes()) watched += device == kernel;
    EXPECT_LE(watched, 1);
  }
  while (::umount2(proc.c_str(), MNT_DETACH) == 0) {
  }
}

namespace {

// Holds the mount table this process reads unreadable (a socket bound over it) or empty while it lives.
struct UnreadableMountTable {
  enum class As { Socket, Empty };
  TempDir files;
  fs::path table = fmt::format("/proc/{}/mountinfo", ::getpid());
  std::optional<std::string> why_not;

  explicit UnreadableMountTable(As as) {
    const fs::path stand_in = files.path / "stand-in";
    if (as == As::Empty) {
      write_file(stand_in, "");
    } else {
      const int made = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, stand_in.c_str(), sizeof address.sun_path - 1);
      const bool bound = made >= 0 && ::bind(made, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      if (made >= 0) ::close(made);
      if (!bound) {
        why_not = fmt::format("cannot make a socket: {}", std::strerror(errno));
        return;
      }
    }
    if (::mount(stand_in.c_str(), table.c_str(), nullptr, MS_BIND, nullptr) != 0)
      why_not = fmt::format("cannot bind over the mount table: {}", std::strerror(errno));
  }
  ~UnreadableMountTable() {
    if (!why_not) ::umount2(table.c_str(), MNT_DETACH);
  }
};

// Every entry beneath `folder`, mounts included: a file by its content, a folder as "/".
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    seen[fs::relative(it->path(), folder).string()] = it->is_directory() ? "/" : read_file(it->path());
  return seen;
}

std::size_t warned_unsure() {
  std::size_t n = 0;
  for (const auto& line : log_lines())
    n += line.level == "warning" && line.text.starts_with("could not tell whether");
  return n;
}

}  // namespace

// Where the mount table cannot tell what an entry is (it cannot be read, or it lists nothing), the
// entry is left out as the kernel's own would be, and the log says why once: a vault opened then
// holds nothing; one already open shows none of the drives beneath it, and nothing is made in them.
TEST(KernelMountsIsolated, WhatTheMountTableCannotTellIsLeftOut) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  Mounts m;
  if (m.why_not) GTEST_SKIP() << *m.why_not;
  using As = UnreadableMountTable::As;
  struct Case {
    const char* what;
    As as;
    bool before_start;
    std::string why;
  };
  const Case cases[] = {
      {"unreadable when the vault opens", As::Socket, true,
       "the mount table could not be read: No such device or address"},
      {"unreadable once the vault is open", As::Socket, false,
       "the mount table could not be read: No such device or address"},
      {"empty once the vault is open", As::Empty, false, "the mount table does not list its drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    std::optional<UnreadableMountTable> table;
    if (c.before_start) table.emplace(c.as);
    if (table && table->why_not) GTEST_SKIP() << *table->why_not;
    Served h(m.vault);
    if (!table) table.emplace(c.as);
    if (table->why_not) GTEST_SKIP() << *table->why_not;

    auto listed = h.call(Opcode::List, R"({"path":""})");
    ASSERT_TRUE(listed.ok()) << listed.body;
    const std::set<std::string> shown = c.before_start ? std::set<std::string>() : std::set<std::string>{"a.txt", "nest"};
    EXPECT_EQ(names_in(listed), shown) << listed.body;
    for (const auto* path : {"sys", "proc/self", "ram/r.txt", "disk", "nest/mq"})
      expect_error(h.call(Opcode::Stat, fmt::format(R"({{"path":"{}"}})", path)), "not_found",
                   fmt::format("{} was not found", path));
    expect_error(h.call(Opcode::Read, R"({"path":"proc/self/environ","offset":0,"length":100})"), "not_found",
                 "proc/self/environ was not found");
    EXPECT_FALSE(h.call(Opcode::Mkdir, R"({"path":"sys/fs/cgroup/pellix"})").ok());
    EXPECT_FALSE(h.call(Opcode::Mkdir, R"({"path":"ram/made"})").ok());
    EXPECT_FALSE(fs::exists(m.vault / "sys/fs/cgroup/pellix"));
    EXPECT_FALSE(fs::exists(m.vault / "ram/made"));
    ASSERT_TRUE(h.walked());

    if (c.before_start) {
      const std::string said = fmt::format(
          "could not tell whether {} is on one of the kernel's own file systems ({}), so it is served holding nothing",
          m.vault.native(), c.why);
      EXPECT_EQ(count_lines("warning", said), 1u);
    } else {
      const std::string said = fmt::format(
          "could not tell whether an entry beneath {} is one of the kernel's own file systems ({}), so it is left out, "
          "as is every other entry that cannot be told",
          m.vault.native(), c.why);
      EXPECT_EQ(count_lines("warning", said), 1u);
    }
    EXPECT_EQ(warned_unsure(), 1u);
  }
}

// The vault's opening names, in one line, the outermost of the kernel's own file systems left out
// beneath it.
TEST(KernelMountsIsolated, TheVaultsOpeningNamesTheKernelFileSystemsLeftOut) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  Mounts m;
  if (m.why_not) GTEST_SKIP() << *m.why_not;
  const std::string v = m.vault.native();
  struct Case {
    fs::path vault;
    std::string said;  // empty: no such line
  };
  const Case cases[] = {
      {m.vault, fmt::format("left out 4 kernel file systems beneath the vault: {0}/dev, {0}/nest/mq, {0}/proc, {0}/sys", v)},
      {m.vault / "nest", fmt::format("left out 1 kernel file system beneath the vault: {}/nest/mq", v)},
      {m.vault / "ram", ""},
      {m.vault / "proc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vault.native());
    clear_log();
    ASSERT_TRUE(check_vault_path(c.vault, "Vault", pellix::platform::system_files()));
    std::vector<std::string> said;
    for (const auto& line : log_lines())
      if (line.text.starts_with("left out")) said.push_back(line.level + ": " + line.text);
    EXPECT_EQ(said, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{"info: " + c.said});
  }
}

// A recursive Remove of a folder that holds another mount (a folder or a file bound in from outside
// the vault, a drive, one of the kernel's own) removes nothing at all, and names where and why; once
// unmounted, the same Remove takes the whole tree.
TEST(RemovalMountsIsolated, ARemovalThatMeetsAnotherMountLeavesTheTreeWhole) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  TempDir files;
  const fs::path vault = fs::canonical(files.path) / "Vault";
  const fs::path outside = fs::canonical(files.path) / "outside";
  write_file(outside / "keep.txt", "kept");
  fs::create_directories(vault);
  Served h(vault);
  enum class Kind { Folder, File, Ram, Queue };
  struct Case {
    const char* what;
    Kind kind;
    const char* at;  // beneath the vault
    std::string said;
  };
  const std::string then = "so nothing was removed. Unmount it on the host and try again.";
  const Case cases[] = {
      {"a folder bound in deep inside", Kind::Folder, "b/sub/deep/outside",
       "b/sub/deep/outside inside b is mounted from another drive, " + then},
      {"a drive of its own", Kind::Ram, "b/ram", "b/ram inside b is mounted from another drive, " + then},
      {"a file bound in", Kind::File, "b/sub/hosts.txt", "b/sub/hosts.txt inside b is mounted from another drive, " + then},
      {"the folder itself bound in", Kind::Folder, "b", "b is mounted from another drive, " + then},
      {"one of the kernel's own, which devices are not shown", Kind::Queue, "b/sub/mq",
       "b holds a folder mounted from another drive, " + then},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(vault / "b/a.txt", "a");
    write_file(vault / "b/sub/s.txt", "s");
    write_file(vault / "b/sub/deep/d.txt", "d");
    write_file(vault / "b/z/z.txt", "z");
    const fs::path at = vault / c.at;
    int mounted = 0;
    switch (c.kind) {
      case Kind::Folder:
        fs::create_directories(at);
        mounted = ::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
        break;
      case Kind::File:
        write_file(at, "");
        mounted = ::mount((outside / "keep.txt").c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
        break;
      case Kind::Ram:
        fs::create_directories(at);
        mounted = ::mount("pellix-ram", at.c_str(), "tmpfs", 0, "size=1m");
        if (mounted == 0) write_file(at / "keep.txt", "kept");
        break;
      case Kind::Queue:
        fs::create_directories(at);
        mounted = ::mount("mqueue", at.c_str(), "mqueue", 0, nullptr);
        break;
    }
    if (mounted != 0) GTEST_SKIP() << "cannot mount at " << at << ": " << std::strerror(errno);
    const auto before = tree_of(vault);

    expect_error(h.call(Opcode::Remove, R"({"path":"b","recursive":true})"), "denied", c.said);
    EXPECT_EQ(tree_of(vault), before);

    ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0);
    auto removed = h.call(Opcode::Remove, R"({"path":"b","recursive":true})");
    EXPECT_TRUE(removed.ok()) << removed.body;
    EXPECT_FALSE(fs::exists(vault / "b"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "kept");
  }
}
