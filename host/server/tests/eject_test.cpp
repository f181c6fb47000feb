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

#include "pellix/host/server/host.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/net/protocol.h"
#include "server_support.h"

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

bool mount_drive(const fs::path& at) { return ::mount("pellix-drive", at.c_str(), "tmpfs", 0, "size=8m") == 0; }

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

// A host serving "Drive" (a folder of its own in a temporary folder) to one paired device.
struct DriveHost {
  TempDir files;
  fs::path drive = fs::canonical(files.path) / "Drive";
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;
  const std::string not_connected = "Drive is not connected to the host right now";

  DriveHost() { fs::create_directories(drive); }
  ~DriveHost() {
    phone.reset();
    s.reset();
    while (::umount2(drive.c_str(), MNT_DETACH) == 0) {
    }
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
  Reply list() { return phone->call(Opcode::List, R"({"path":""})"); }
};

}  // namespace

TEST(VaultEjectIsolated, AnIdleHostLetsTheDriveGoAndServesItAgainWhenItIsBack) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  if (!mount_drive(h.drive)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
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

  ASSERT_TRUE(mount_drive(h.drive)) << std::strerror(errno);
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
  if (!mount_drive(h.drive)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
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
  if (!mount_drive(h.drive)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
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
    if (!mount_drive(h.drive)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::ofstream(h.drive / "a.txt") << "on the drive";
    h.serve();
    ASSERT_EQ(::umount2(h.drive.c_str(), 0), 0) << std::strerror(errno);
    h.watch();
    ASSERT_TRUE(h.s->state().vault.gone.load());
    fs::remove(h.drive);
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

    ASSERT_TRUE(mount_drive(h.drive)) << std::strerror(errno);
    std::ofstream(h.drive / "b.txt") << "back";
    h.watch();
    EXPECT_TRUE(h.served());
    EXPECT_EQ(h.phone->call(Opcode::Read, R"({"path":"b.txt","offset":0,"length":100})").body, "back");
  }
}

// A drive mounted on a folder inside the served vault after the host started, and unmounted again:
// each time every feed is told to resynchronise, and what is done on the drive reaches the feeds.
TEST(VaultEjectIsolated, ADriveMountedInsideTheVaultIsToldToEveryFeedAndWatched) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  DriveHost h;
  const auto inner = h.drive / "Stick";
  fs::create_directories(inner);
  h.serve();
  auto watcher = run(*h.s->host.runtime, wait_change_sender(h.s->state()));
  ASSERT_NE(watcher, nullptr);
  const auto feeds = watcher->changes().receiver_count();
  h.phone->send(Opcode::Watch);
  for (int i = 0; i < 3000 && watcher->changes().receiver_count() == feeds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(watcher->changes().receiver_count(), feeds);
  // What the feed tells until `wanted` comes (a few frames at most), or the device's wait runs out.
  auto told = [&](const std::string& wanted) {
    for (int frame = 0; frame < 8; ++frame) {
      auto got = h.phone->receive();
      if (!got.ok()) return false;
      if (got.body == wanted) return true;
    }
    return false;
  };
  const std::string resynchronise = R"({"change":{"kind":"resynchronise"}})";
  if (!mount_drive(inner)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  EXPECT_TRUE(told(resynchronise)) << "the mount was not told";
  fs::create_directory(inner / "Photos");
  EXPECT_TRUE(told(R"({"change":{"kind":"created","path":"Stick/Photos"}})"));
  std::ofstream(inner / "Photos" / "new.jpg") << "on the stick";
  EXPECT_TRUE(told(R"({"change":{"kind":"created","path":"Stick/Photos/new.jpg"}})"));
  ASSERT_EQ(::umount2(inner.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(told(resynchronise)) << "the unmount was not told";
}
