// A vault on a drive of its own, served by a real host on loopback: while no transfer runs, nothing the
// host holds keeps the drive from being unmounted, and the drive is served again once it is back. Runs
// only in a mount namespace of its own (host/server/tests/own_mounts.sh).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loop_drive.h"
#include "pellix/host/core/drives.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/server/host.h"
#include "pellix/host/server/start.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/host/vault/watch.h"
#include "pellix/net/protocol.h"
#include "pellix/testing/files.h"
#include "server_support.h"
#include "vault_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// A WriteChunk body at offset 0.
std::string first_chunk(std::string_view upload_hex, std::string_view data) {
  auto id = pellix::net::parse_upload_id(upload_hex).value();
  std::string body(reinterpret_cast<const char*>(id.data()), id.size());
  body.append(8, '\0');
  body.append(data);
  return body;
}


// What the process has open or mapped beneath `folder`, as /proc tells it.
std::vector<std::string> held_beneath(const fs::path& folder) {
  std::vector<std::string> held;
  const std::string prefix = folder.string() + "/";
  auto beneath = [&](const std::string& path) { return path == folder.string() || path.starts_with(prefix); };
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && beneath(target.string())) held.push_back("fd " + fd.path().filename().string() + " " + target.string());
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos && beneath(line.substr(slash))) held.push_back("map " + line.substr(slash));
  }
  return held;
}

// Until what a host does on its own once a drive is served, the watcher's walk of it and the scan it
// asked for, has ended: a host at work on its drive holds it, and only an idle one lets it go.
bool settled(HostState& state, Runtime& runtime) {
  auto watcher = run(runtime, wait_change_sender(state));
  return pellix::testing::eventually([&] {
    return (!watcher || watcher->progress().walked.load()) && !state.library.scanning.load() &&
           state.library.scan_clock.copy().has_value();
  });
}

// A host serving "Drive" (a folder of its own in a temporary folder) to one paired device.
struct DriveHost {
  TempDir files;
  fs::path drive = fs::canonical(files.path) / "Drive";
  // The drive plugged in at `drive`: one tmpfs kept mounted here and bound there, so that each time
  // it is plugged in again it is the same drive.
  fs::path kept = fs::canonical(files.path) / "kept";
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;
  const std::string not_connected = "Drive is not connected to the host right now";

  DriveHost() {
    fs::create_directories(drive);
    fs::create_directories(kept);
  }
  ~DriveHost() {
    phone.reset();
    s.reset();
    for (const auto& mounted : {drive, kept}) {
      while (::umount2(mounted.c_str(), MNT_DETACH) == 0) {
      }
    }
  }
  bool kept_mounted = false;
  bool plug_in() {
    if (!kept_mounted && ::mount("pellix-drive", kept.c_str(), "tmpfs", 0, "size=8m") != 0) return false;
    kept_mounted = true;
    return ::mount(kept.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  void serve() {
    auto config = config_without_pin();
    config.vault_path = drive;
    config.vault_name = "Drive";
    s.emplace(std::move(config));
    phone.emplace(s->port);
    s->pair(*phone);
    for (int i = 0; i < 3000 && (s->state().library.scanning.load() || !s->state().library.scan_clock.copy()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void watch() { run(*s->host.runtime, vault_watch_cycle(s->state())); }
  bool served() { return run(*s->host.runtime, served_vault(s->state())) != nullptr; }
  // A host started again from the settings and records this one saved, as the program's next start is.
  HostRef start_again() {
    auto& host = s->host;
    auto config = load_config(host.config_path(), "Host");
    EXPECT_TRUE(config) << config.error().text();
    auto started = start_host(std::move(*config), host.config_path(), host.options());
    EXPECT_TRUE(started) << started.error().text();
    return std::move(*started);
  }
  auto served_by(HostState& state) { return run(*s->host.runtime, served_vault(state)); }
  void watch_by(HostState& state) { run(*s->host.runtime, vault_watch_cycle(state)); }
  Reply list() { return phone->call(Opcode::List, R"({"path":""})"); }
};

}  // namespace

TEST(VaultEjectIsolated, AnIdleHostLetsTheDriveGoAndServesItAgainWhenItIsBack) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  if (!h.plug_in()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  std::ofstream(h.drive / "a.txt") << "hello, drive";
  h.serve();

  // A Read, a List and an upload begun and left idle.
  EXPECT_EQ(h.phone->call(Opcode::Read, R"({"path":"a.txt","offset":0,"length":100})").body, "hello, drive");
  EXPECT_TRUE(h.list().ok());
  auto begun = h.phone->call(Opcode::WriteBegin, R"({"path":"up.bin","size":1000})");
  ASSERT_TRUE(begun.ok()) << begun.body;
  auto upload = begun.body.substr(begun.body.find("\"upload\":\"") + 10, 32);
  ASSERT_TRUE(h.phone->call(Opcode::WriteChunk, first_chunk(upload, std::string(400, 'u'))).ok());

  EXPECT_EQ(held_beneath(h.drive), std::vector<std::string>{});
  ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);

  // The folder it was mounted on is not the vault: before the watch has looked and after.
  expect_error(h.list(), "unavailable", h.not_connected);
  expect_error(h.phone->call(Opcode::Read, R"({"path":"a.txt","offset":0,"length":100})"), "unavailable", h.not_connected);
  for (int cycle = 0; cycle < 2; ++cycle) {
    h.watch();
    EXPECT_TRUE(h.s->state().vault.gone.load());
    EXPECT_FALSE(h.served());
    expect_error(h.list(), "unavailable", h.not_connected);
  }

  ASSERT_TRUE(h.plug_in()) << std::strerror(errno);
  std::ofstream(h.drive / "b.txt") << "back";
  h.watch();
  EXPECT_FALSE(h.s->state().vault.gone.load());
  auto listed = h.list();
  ASSERT_TRUE(listed.ok()) << listed.body;
  EXPECT_NE(listed.body.find(R"("name":"b.txt")"), std::string::npos) << listed.body;
  EXPECT_EQ(h.phone->call(Opcode::Read, R"({"path":"b.txt","offset":0,"length":100})").body, "back");
}

// The host started while the drive was away and serves the folder it mounts on; the drive is served
// once it is mounted there.
TEST(VaultEjectIsolated, ADriveMountedOverTheServedFolderIsServedOnceTheWatchHasLooked) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  h.serve();
  EXPECT_EQ(h.list().body, R"({"entries":[]})");
  if (!h.plug_in()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  std::ofstream(h.drive / "c.txt") << "on the drive";
  expect_error(h.list(), "unavailable", h.not_connected);
  h.watch();
  EXPECT_FALSE(h.served());
  h.watch();
  EXPECT_TRUE(h.served());
  auto listed = h.list();
  EXPECT_NE(listed.body.find(R"("name":"c.txt")"), std::string::npos) << listed.body;
}

// Right after the drive is unmounted, before the watch has looked, Space is refused as every other
// kind is, rather than answered with the figures of the drive beneath the mount point.
TEST(VaultEjectIsolated, SpaceRightAfterAnUnmountIsNotConnected) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  if (!h.plug_in()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  h.serve();
  auto space = h.phone->call(Opcode::Space);
  ASSERT_TRUE(space.ok()) << space.body;
  EXPECT_NE(space.body.find(fmt::format(R"("total":{})", 8 * 1024 * 1024)), std::string::npos) << space.body;
  auto card = [&] { return run(*h.s->host.runtime, dashboard::status_json(h.s->host.state, true, std::nullopt)); };
  const std::string shown = fmt::format(R"("total":{},"available":true,"unwatchedFolders":0}})", 8 * 1024 * 1024);
  EXPECT_NE(card().find(shown), std::string::npos) << card();
  ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);
  expect_error(h.phone->call(Opcode::Space), "unavailable", h.not_connected);
  // The dashboard's card neither: no figures of the disk beneath the mount point.
  EXPECT_NE(card().find(R"("free":0,"total":0,"available":false,"unwatchedFolders":0})"), std::string::npos) << card();
}

// A vault that was a drive of its own is back only as a drive mounted at its path again: a folder
// made there, or moved there, is the system's drive and is never served, and nothing a device sends
// is written into it.
TEST(VaultEjectIsolated, AFolderThatAppearsWhereTheDriveWasIsNotServed) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  enum class Appears { MadeAgain, MovedThere };
  for (auto appears : {Appears::MadeAgain, Appears::MovedThere}) {
    SCOPED_TRACE(appears == Appears::MadeAgain ? "made again" : "moved there");
    DriveHost h;
    if (!h.plug_in()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::ofstream(h.drive / "a.txt") << "on the drive";
    h.serve();
    ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);
    h.watch();
    ASSERT_TRUE(h.s->state().vault.gone.load());
    // The old mount point kept aside, so the new folder cannot take its freed inode and be refused
    // as the folder the drive left behind.
    fs::rename(h.drive, h.files.path / "old mount point");
    if (appears == Appears::MadeAgain) {
      fs::create_directory(h.drive);
    } else {
      fs::create_directory(h.files.path / "elsewhere");
      fs::rename(h.files.path / "elsewhere", h.drive);
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
      h.watch();
      EXPECT_FALSE(h.served()) << "cycle " << cycle;
    }
    expect_error(h.phone->call(Opcode::Mkdir, R"({"path":"New"})"), "unavailable", h.not_connected);
    EXPECT_TRUE(fs::is_empty(h.drive));

    ASSERT_TRUE(h.plug_in()) << std::strerror(errno);
    std::ofstream(h.drive / "b.txt") << "back";
    h.watch();
    EXPECT_TRUE(h.served());
    EXPECT_EQ(h.phone->call(Opcode::Read, R"({"path":"b.txt","offset":0,"length":100})").body, "back");
  }
}

// A vault that was a drive of its own is back only as that drive: another drive mounted at its path,
// even on the device number the first had (the first free loop device is taken each time), is never
// served, and nothing a device sends lands on it.
TEST(VaultEjectIsolated, AnotherDriveMountedWhereTheDriveWasIsNotServed) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  // Whether the watch looks between the one drive going and the other coming, or not at all.
  for (bool looked_between : {true, false}) {
    SCOPED_TRACE(looked_between ? "the watch looked between" : "swapped between two looks");
    DriveHost h;
    auto a = LoopDrive::make(h.files.path / "a.img", "A");
    if (!a) GTEST_SKIP() << a.error();
    auto b = LoopDrive::make(h.files.path / "b.img", "B");
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE(a->mount_at(h.drive)) << a->mount_at(h.drive).error();
    std::ofstream(h.drive / "a.txt") << "on A";
    h.serve();
    ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);
    if (looked_between) {
      h.watch();
      ASSERT_TRUE(h.s->state().vault.gone.load());
    }
    ASSERT_TRUE(b->mount_at(h.drive));
    std::ofstream(h.drive / "b.txt") << "on B";
    for (int cycle = 0; cycle < 3; ++cycle) {
      h.watch();
      EXPECT_FALSE(h.served()) << "cycle " << cycle;
    }
    expect_error(h.list(), "unavailable", h.not_connected);
    expect_error(h.phone->call(Opcode::Mkdir, R"({"path":"New"})"), "unavailable", h.not_connected);
    EXPECT_FALSE(fs::exists(h.drive / "New"));

    ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);
    ASSERT_TRUE(a->mount_at(h.drive));
    h.watch();
    EXPECT_TRUE(h.served());
    EXPECT_EQ(h.phone->call(Opcode::Read, R"({"path":"a.txt","offset":0,"length":100})").body, "on A");
  }
}

// The host starts again (a second start from the same settings folder) while the drive is away: what
// is at its path, the folder the drive leaves or another drive, is not served; the drive is, once it
// is back.
TEST(VaultEjectIsolated, AHostStartedWhileTheDriveIsAwayServesOnlyThatDrive) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  auto a = LoopDrive::make(h.files.path / "a.img", "A");
  if (!a) GTEST_SKIP() << a.error();
  auto b = LoopDrive::make(h.files.path / "b.img", "B");
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(a->mount_at(h.drive)) << a->mount_at(h.drive).error();
  std::ofstream(h.drive / "a.txt") << "on A";
  h.serve();
  ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);

  // The folder the drive left at its path.
  auto second = h.start_again();
  EXPECT_EQ(h.served_by(*second), nullptr);
  EXPECT_TRUE(second->vault.gone.load());
  h.watch_by(*second);
  EXPECT_EQ(h.served_by(*second), nullptr);

  // Another drive mounted there.
  ASSERT_TRUE(b->mount_at(h.drive));
  auto third = h.start_again();
  EXPECT_EQ(h.served_by(*third), nullptr);
  h.watch_by(*third);
  EXPECT_EQ(h.served_by(*third), nullptr);
  ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);

  ASSERT_TRUE(a->mount_at(h.drive));
  h.watch_by(*third);
  auto back = h.served_by(*third);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(fs::exists(h.drive / "a.txt"));
  // A start with the drive there serves it at once.
  EXPECT_NE(h.served_by(*h.start_again()), nullptr);
}

// The record of which drive it was damaged while the drive is away: a start serves neither the folder
// the drive leaves nor, through it, the system's drive; the drive is served once it is back, and a start
// after that knows it again.
TEST(VaultEjectIsolated, WithItsRecordDamagedAHostStartedWhileTheDriveIsAwayWaitsForADrive) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  if (!h.plug_in()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  std::ofstream(h.drive / "a.txt") << "on the drive";
  h.serve();
  ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);
  auto& first = h.s->host;
  const auto record = first.config_path().parent_path() / "vault-drive.json";
  ASSERT_TRUE(fs::exists(record));
  std::ofstream(record, std::ios::trunc) << R"({"vault_path":")";

  auto second = h.start_again();
  EXPECT_EQ(h.served_by(*second), nullptr);
  h.watch_by(*second);
  EXPECT_EQ(h.served_by(*second), nullptr);

  ASSERT_TRUE(h.plug_in()) << std::strerror(errno);
  h.watch_by(*second);
  auto back = h.served_by(*second);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->own_mount);
  EXPECT_TRUE(fs::exists(h.drive / "a.txt"));
  // What the drive is was written again: a start with it away again serves nothing, one with it there
  // serves it. The drive goes once the host is done with its coming back.
  ASSERT_TRUE(settled(*second, *first.runtime));
  ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(h.served_by(*h.start_again()), nullptr);
  ASSERT_TRUE(h.plug_in()) << std::strerror(errno);
  EXPECT_NE(h.served_by(*h.start_again()), nullptr);
}

// The drive list names a drive by its label, which the drive itself tells where no udev links do (a
// container, a minimal system).
TEST(VaultEjectIsolated, TheDriveListNamesADriveByItsLabel) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  TempDir files;
  const auto at = fs::canonical(files.path) / "Stick";
  fs::create_directories(at);
  auto stick = LoopDrive::make(files.path / "stick.img", "My Stick");
  if (!stick) GTEST_SKIP() << stick.error();
  ASSERT_TRUE(stick->mount_at(at)) << stick->mount_at(at).error();
  std::optional<DriveInfo> listed;
  for (const auto& d : list_drives())
    if (d.root == at.native()) listed = d;
  ::umount2(at.c_str(), MNT_DETACH);
  ASSERT_TRUE(listed) << "not in the drive list";
  EXPECT_EQ(listed->label, "My Stick");
  EXPECT_EQ(drive_name(*listed), "My Stick (" + at.native() + ")");
}

// A drive mounted on a folder inside the served vault after the host started, and unmounted again:
// each time every feed is told of that folder as modified, never to resynchronise the whole vault, and
// what is done on the drive reaches the feeds.
TEST(VaultEjectIsolated, ADriveMountedInsideTheVaultIsToldToEveryFeedAndWatched) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  const auto inner = h.drive / "Stick";
  fs::create_directories(inner);
  h.serve();
  auto watcher = run(*h.s->host.runtime, wait_change_sender(h.s->state()));
  ASSERT_NE(watcher, nullptr);
  // The first walk's own resynchronise is not what is looked for.
  ASSERT_TRUE(wait_walked(*watcher));
  const auto feeds = watcher->changes().receiver_count();
  h.phone->send(Opcode::Watch);
  for (int i = 0; i < 3000 && watcher->changes().receiver_count() == feeds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(watcher->changes().receiver_count(), feeds);
  const std::string resynchronise = R"({"change":{"kind":"resynchronise"}})";
  // What the feed tells until `wanted` comes (a few frames at most), or the device's wait runs out; a
  // resynchronise on the way is a failure.
  auto told = [&](const std::string& wanted) {
    for (int frame = 0; frame < 8; ++frame) {
      auto got = h.phone->receive();
      if (!got.ok() || got.body == resynchronise) return false;
      if (got.body == wanted) return true;
    }
    return false;
  };
  const std::string replaced = R"({"change":{"kind":"modified","path":"Stick"}})";
  if (::mount("pellix-stick", inner.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  EXPECT_TRUE(told(replaced)) << "the mount was not told";
  fs::create_directory(inner / "Photos");
  EXPECT_TRUE(told(R"({"change":{"kind":"created","path":"Stick/Photos"}})"));
  std::ofstream(inner / "Photos" / "new.jpg") << "on the stick";
  EXPECT_TRUE(told(R"({"change":{"kind":"created","path":"Stick/Photos/new.jpg"}})"));
  ASSERT_EQ(::umount2(inner.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(told(replaced)) << "the unmount was not told";
}
