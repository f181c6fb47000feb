// The vault's boundary against devices on real TLS on loopback: a second device renaming folders while
// a first one copies or reads never takes the bytes outside the vault, FIFOs and devices in the vault
// stop nothing, and devices racing for one new name get exactly one winner.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "pellix/host/core/registry.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// A host sharing a vault that holds the owner's link "Backup" to a home folder outside it, with one
// device paired and a second one on its own connection.
struct Shared {
  TempDir files;
  fs::path vault;
  fs::path home;
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;
  std::optional<DeviceClient> tablet;

  // `plant` fills the vault before sharing starts and scans it.
  explicit Shared(const std::function<void(const fs::path&)>& plant = {}) {
    vault = files.path / "Media";
    home = files.path / "home";
    fs::create_directories(vault);
    fs::create_directories(home);
    vault = fs::canonical(vault);
    home = fs::canonical(home);
    if (plant) plant(vault);
    auto config = config_without_pin();
    config.vault_path = vault;
    s.emplace(std::move(config));
    phone.emplace(s->port, std::chrono::seconds(20));
    s->pair(*phone);
    tablet.emplace(s->port, std::chrono::seconds(20));
    s->pair(*tablet, "Tablet", "tablet-1");
    EXPECT_TRUE(scanned());
  }
  bool scanned() {
    return eventually([&] { return !s->state().library.scanning.load() && s->state().library.scan_clock.copy(); });
  }
  void clear_vault() {
    for (const auto& item : fs::directory_iterator(vault)) fs::remove_all(item.path());
  }
};

std::map<std::string, std::string> boundary_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_symlink() && it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = read_file(it->path());
  return files;
}

void boundary_plant_tree(const fs::path& top, std::string_view content) {
  for (const char* folder : {"", "sub/", "sub/deeper/", "other/"})
    for (int i = 0; i < 12; ++i)
      write_file(top / (std::string(folder) + "f" + std::to_string(i) + ".txt"), std::string(content) + std::string(2048, 'x'));
}

std::string rename_body(std::string_view from, std::string_view to) {
  return fmt::format(R"({{"from":"{}","to":"{}"}})", from, to);
}

// The tablet swaps each named entry with "Backup" and back by Rename requests until told to stop.
class SwappingDevice {
public:
  SwappingDevice(DeviceClient& device, std::function<std::vector<std::string>()> names)
      : device_(device), names_(std::move(names)), thread_([this] { run(); }) {}
  ~SwappingDevice() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int swaps() const { return swaps_; }

private:
  void run() {
    while (!done_) {
      for (const auto& name : names_()) {
        if (!device_.call(Opcode::Rename, rename_body(name, "aside")).ok()) continue;
        if (device_.call(Opcode::Rename, rename_body("Backup", name)).ok()) {
          ++swaps_;
          (void)device_.call(Opcode::Rename, rename_body(name, "Backup"));
        }
        (void)device_.call(Opcode::Rename, rename_body("aside", name));
      }
    }
  }

  DeviceClient& device_;
  std::function<std::vector<std::string>()> names_;
  std::atomic<bool> done_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

constexpr int boundary_swap_rounds = 12;

}  // namespace

// A long Copy into "dst" while another device renames "dst" (or the copy's own temporary folder,
// however it learnt the name) away and the link "Backup" into its place: the owner's home is never
// written, however the renames fall.
TEST(VaultBoundaryOnline, ACopyWhoseTargetIsRenamedAwayNeverWritesOutside) {
  Shared v;
  for (const char* folder : {"", "sub/", "sub/deeper/", "other/"}) write_file(v.home / folder / "authorized_keys", "owner's key");
  const auto before = boundary_snapshot(v.home);
  auto being_made = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(v.vault, ec)) {
      auto name = item.path().filename().string();
      if (name != "dst" && !name.starts_with(".pellix-")) continue;
      for (const char* inner : {"", "/sub", "/sub/deeper"}) names.push_back(name + inner);
    }
    return names;
  };
  int swaps = 0;
  for (int round = 0; round < boundary_swap_rounds; ++round) {
    v.clear_vault();
    boundary_plant_tree(v.vault / "src", "device's key");
    fs::create_symlink(v.home, v.vault / "Backup");
    SwappingDevice tablet(*v.tablet, being_made);
    for (int copy = 0; copy < 3; ++copy) {
      (void)v.phone->call(Opcode::Copy, rename_body("src", "dst"));
      (void)v.phone->call(Opcode::Remove, R"({"path":"dst","recursive":true})");
    }
    tablet.stop();
    swaps += tablet.swaps();
    ASSERT_EQ(boundary_snapshot(v.home), before) << "round " << round;
  }
  EXPECT_GT(swaps, 0);
}

// The same renames on the source while it is copied and read: nothing of the owner's home reaches
// the vault or a reply.
TEST(VaultBoundaryOnline, ACopyOrReadWhoseSourceIsRenamedAwayNeverReadsOutside) {
  Shared v;
  boundary_plant_tree(v.home, "PRIVATE KEY");
  int swaps = 0;
  for (int round = 0; round < boundary_swap_rounds; ++round) {
    v.clear_vault();
    boundary_plant_tree(v.vault / "src", "device's own");
    fs::create_symlink(v.home, v.vault / "Backup");
    std::string replies;
    {
      SwappingDevice tablet(*v.tablet, [] { return std::vector<std::string>{"src", "src/sub"}; });
      for (int i = 0; i < 3; ++i) {
        (void)v.phone->call(Opcode::Copy, rename_body("src", fmt::format("dst{}", i)));
        replies += v.phone->call(Opcode::Read, R"({"path":"src/sub/f1.txt","offset":0,"length":100})").body;
        replies += v.phone->call(Opcode::ReadBatch, R"({"paths":["src/f2.txt","src/sub/f3.txt"],"accept_compression":false})").body;
      }
      tablet.stop();
      swaps += tablet.swaps();
    }
    EXPECT_EQ(replies.find("PRIVATE"), std::string::npos) << "round " << round;
    for (const auto& [name, content] : boundary_snapshot(v.vault)) ASSERT_EQ(content.find("PRIVATE"), std::string::npos) << name;
  }
  EXPECT_GT(swaps, 0);
}

// A FIFO named like a photo and a device that gives zeros for ever, read by a read-only device again
// and again: every read is refused at once, the host goes on serving files and signing devices in,
// and the scan that found them finishes without them.
TEST(VaultBoundaryOnline, AFifoOrADeviceInTheVaultStopsNothing) {
  bool device = false;
  Shared v([&](const fs::path& vault) {
    write_file(vault / "Photos/real.jpg", "not really a picture");
    ASSERT_EQ(::mkfifo((vault / "Photos/pipe.jpg").c_str(), 0644), 0);
    device = ::mknod((vault / "Photos/zero.jpg").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    fs::create_symlink("pipe.jpg", vault / "Photos/pipe-link.jpg");
  });
  {
    auto collections = v.s->state().library.collections.lock();
    std::vector<std::string> photos;
    for (const auto& photo : collections->collections.photos) photos.push_back(photo.path);
    EXPECT_EQ(std::count(photos.begin(), photos.end(), "Photos/real.jpg"), 1) << fmt::format("{}", fmt::join(photos, ", "));
    EXPECT_EQ(std::count(photos.begin(), photos.end(), "Photos/pipe.jpg"), 0);
    EXPECT_EQ(std::count(photos.begin(), photos.end(), "Photos/zero.jpg"), 0);
  }
  const std::string phone_hash = v.s->state().devices.registry.lock()->devices.at(0).token_hash;
  ASSERT_TRUE(set_device_writable(v.s->state(), phone_hash, false));
  std::vector<std::string> specials = {"Photos/pipe.jpg", "Photos/pipe-link.jpg"};
  if (device) specials.push_back("Photos/zero.jpg");
  for (const auto& path : specials) {
    SCOPED_TRACE(path);
    for (int i = 0; i < 7; ++i)
      expect_error(v.phone->call(Opcode::Read, fmt::format(R"({{"path":"{}","offset":0,"length":1000}})", path)), "denied",
                   path + ": permission denied");
    auto batch = v.phone->call(Opcode::ReadBatch, fmt::format(R"({{"paths":["{}"],"accept_compression":false}})", path));
    ASSERT_TRUE(batch.ok()) << batch.body;
    EXPECT_NE(batch.body.find("not a regular file"), std::string::npos);
    expect_error(v.tablet->call(Opcode::Copy, rename_body(path, "copy.jpg")), "denied", path + ": permission denied");
    auto stat = v.phone->call(Opcode::Stat, fmt::format(R"({{"path":"{}"}})", path));
    ASSERT_TRUE(stat.ok()) << stat.body;
    EXPECT_NE(stat.body.find(R"("kind":"file")"), std::string::npos) << stat.body;
  }
  EXPECT_FALSE(fs::exists(v.vault / "copy.jpg"));
  auto listed = v.phone->call(Opcode::List, R"({"path":"Photos"})");
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed.body.find(R"({"name":"pipe.jpg","kind":"file","size":0,)"), std::string::npos) << listed.body;
  EXPECT_EQ(v.phone->call(Opcode::Read, R"({"path":"Photos/real.jpg","offset":0,"length":8})").body, "not real");
  DeviceClient laptop(v.s->port, std::chrono::seconds(20));
  v.s->pair(laptop, "Laptop", "laptop-1");
  EXPECT_TRUE(laptop.call(Opcode::List, R"({"path":""})").ok());
  // Another scan finishes too.
  request_scan(v.s->host.state);
  EXPECT_TRUE(v.scanned());
  if (!device) GTEST_SKIP() << "no device node can be made here (mknod needs root); the FIFO was tested";
}

namespace {

std::string boundary_chunk_body(std::string_view upload_hex, std::uint64_t offset, std::string_view data) {
  auto id = pellix::net::parse_upload_id(upload_hex).value();
  std::string body(reinterpret_cast<const char*>(id.data()), id.size());
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>(offset >> (8 * i)));
  body.append(data);
  return body;
}

std::string boundary_upload_of(const Reply& begun) {
  auto at = begun.body.find("\"upload\":\"");
  return begun.body.substr(at + 10, 32);
}

// Two requests at once, one from each device; exactly one is answered ok, the other "exists" for
// `name`. Answers which one won (0: the phone).
int race(Shared& v, Opcode phone_kind, const std::string& phone_body, Opcode tablet_kind, const std::string& tablet_body,
         const std::string& name) {
  Reply replies[2];
  std::atomic<int> ready{0};
  auto send = [&](int d) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    replies[d] = d == 0 ? v.phone->call(phone_kind, phone_body) : v.tablet->call(tablet_kind, tablet_body);
  };
  std::thread other(send, 1);
  send(0);
  other.join();
  EXPECT_NE(replies[0].ok(), replies[1].ok()) << replies[0].body << " / " << replies[1].body;
  const int winner = replies[0].ok() ? 0 : 1;
  expect_error(replies[1 - winner], "exists", name + " already exists");
  return winner;
}

constexpr int race_rounds = 40;

}  // namespace

TEST(VaultBoundaryOnline, TwoRenamesOrTwoCopiesOntoOneNewNameHaveOneWinner) {
  Shared v;
  const std::string contents[] = {std::string(64 * 1024, 'p'), std::string(64 * 1024, 't')};
  for (int round = 0; round < race_rounds; ++round) {
    const std::string from[] = {fmt::format("p{}.bin", round), fmt::format("t{}.bin", round)};
    for (int d = 0; d < 2; ++d) write_file(v.vault / from[d], contents[d]);
    const std::string renamed = fmt::format("renamed{}.bin", round);
    int winner = race(v, Opcode::Rename, rename_body(from[0], renamed), Opcode::Rename, rename_body(from[1], renamed), renamed);
    EXPECT_TRUE(read_file(v.vault / renamed) == contents[winner]) << "round " << round;
    EXPECT_TRUE(read_file(v.vault / from[1 - winner]) == contents[1 - winner]) << "round " << round;

    const std::string copied = fmt::format("copied{}.bin", round);
    const std::string sources[] = {renamed, from[1 - winner]};
    const std::string source_contents[] = {contents[winner], contents[1 - winner]};
    winner = race(v, Opcode::Copy, rename_body(sources[0], copied), Opcode::Copy, rename_body(sources[1], copied), copied);
    EXPECT_TRUE(read_file(v.vault / copied) == source_contents[winner]) << "a copy mixed of both, round " << round;
  }
}

// A Rename onto the name an upload commits to. Each has looked and found the name free before it
// moves; the other is let in at that last moment (the commit's move, or the Rename's), or both are
// sent at once. Exactly one of them gets the name, every round.
TEST(VaultBoundaryOnline, ARenameRacingAnUploadsCommitHasOneWinner) {
  using pellix::platform::FileStep;
  Shared v;
  const std::string uploaded(64 * 1024, 'u');
  const std::string renamed(64 * 1024, 'r');
  const std::string hash = pellix::net::blake3_hex(uploaded);
  enum class LetIn { BeforeTheCommitsMove, BeforeTheRenamesMove, AtOnce };
  for (int round = 0; round < race_rounds; ++round) {
    const auto let_in = static_cast<LetIn>(round % 3);
    const std::string name = fmt::format("new{}.bin", round);
    const std::string from = fmt::format("old{}.bin", round);
    write_file(v.vault / from, renamed);
    auto begun = v.phone->call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":{}}})", name, uploaded.size()));
    ASSERT_TRUE(begun.ok()) << begun.body;
    const auto upload = boundary_upload_of(begun);
    ASSERT_TRUE(v.phone->call(Opcode::WriteChunk, boundary_chunk_body(upload, 0, uploaded)).ok());
    const auto commit = R"({"upload":")" + upload + R"(","blake3":")" + hash + R"(","mtime":null})";
    int winner = 0;
    if (let_in == LetIn::AtOnce) {
      winner = race(v, Opcode::WriteCommit, commit, Opcode::Rename, rename_body(from, name), name);
    } else {
      Reply commit_reply, rename_reply;
      std::atomic<bool> let{false};
      {
        // The first move onto the name is the one sent first; the other goes in just before it.
        pellix::platform::InjectedFileFaults faults([&](FileStep step, std::string_view to) {
          if (step != FileStep::Move || to != name || let.exchange(true)) return 0;
          if (let_in == LetIn::BeforeTheCommitsMove)
            rename_reply = v.tablet->call(Opcode::Rename, rename_body(from, name));
          else
            commit_reply = v.phone->call(Opcode::WriteCommit, commit);
          return 0;
        });
        if (let_in == LetIn::BeforeTheCommitsMove)
          commit_reply = v.phone->call(Opcode::WriteCommit, commit);
        else
          rename_reply = v.tablet->call(Opcode::Rename, rename_body(from, name));
      }
      ASSERT_TRUE(let.load()) << "round " << round;
      EXPECT_NE(commit_reply.ok(), rename_reply.ok()) << "round " << round << ": " << commit_reply.body << " / " << rename_reply.body;
      winner = commit_reply.ok() ? 0 : 1;
      expect_error(winner == 0 ? rename_reply : commit_reply, "exists", name + " already exists");
    }
    EXPECT_TRUE(read_file(v.vault / name) == (winner == 0 ? uploaded : renamed)) << "round " << round;
    if (winner == 0) {
      EXPECT_TRUE(read_file(v.vault / from) == renamed) << "round " << round;
    }
  }
}

namespace {

// Swaps "d" with the link "Backup" by renames on the drive itself, as fast as it can, until stopped.
class SwappingOwner {
public:
  explicit SwappingOwner(const fs::path& vault) : vault_(vault), thread_([this] { run(); }) {}
  ~SwappingOwner() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  void run() {
    std::error_code ec;
    while (!done_) {
      fs::rename(vault_ / "d", vault_ / "owner-aside", ec);
      fs::rename(vault_ / "Backup", vault_ / "d", ec);
      std::this_thread::yield();
      fs::rename(vault_ / "d", vault_ / "Backup", ec);
      fs::rename(vault_ / "owner-aside", vault_ / "d", ec);
    }
  }

  fs::path vault_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string boundary_commit_body(std::string_view upload, std::string_view content) {
  return fmt::format(R"({{"upload":"{}","blake3":"{}","mtime":1000}})", upload, pellix::net::blake3_hex(content));
}

constexpr int upload_swap_rounds = 10;

}  // namespace

// WriteBegin "d/.ssh/authorized_keys" (overwrite), its chunk, its resume and its commit, while "d" is
// swapped with the owner's link "Backup" to a home folder outside: by the other device's Renames, by
// a program on the host itself, or both. The home folder holds what it held, and nothing more, after
// every round, however the swaps fall.
TEST(VaultBoundaryOnline, AnUploadWhoseFolderIsSwappedForALinkNeverWritesOutside) {
  Shared v;
  write_file(v.home / ".ssh/authorized_keys", "owner's key");
  const auto before = boundary_snapshot(v.home);
  const std::string key = "device's key\n";
  struct Case {
    const char* what;
    bool device;
    bool owner;
  };
  const Case cases[] = {{"the device's renames", true, false}, {"a program's renames", false, true}, {"both", true, true}};
  int swaps = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < upload_swap_rounds; ++round) {
      v.clear_vault();
      fs::create_directories(v.vault / "d/.ssh");
      fs::create_symlink(v.home, v.vault / "Backup");
      {
        std::optional<SwappingDevice> tablet;
        std::optional<SwappingOwner> owner;
        if (c.device) tablet.emplace(*v.tablet, [] { return std::vector<std::string>{"d"}; });
        if (c.owner) owner.emplace(v.vault);
        for (int upload = 0; upload < 4; ++upload) {
          auto begun = v.phone->call(
              Opcode::WriteBegin, fmt::format(R"({{"path":"d/.ssh/authorized_keys","size":{},"overwrite":true}})", key.size()));
          if (!begun.ok()) continue;
          const auto id = boundary_upload_of(begun);
          (void)v.phone->call(Opcode::WriteChunk, boundary_chunk_body(id, 0, key.substr(0, 6)));
          // A resume finds the temporary file the same way, and goes on from what it holds.
          auto resumed = v.phone->call(
              Opcode::WriteBegin,
              fmt::format(R"({{"path":"d/.ssh/authorized_keys","size":{},"overwrite":true,"resume":"{}"}})", key.size(), id));
          std::uint64_t offset = 0;
          if (auto at = resumed.body.find("\"offset\":"); resumed.ok() && at != std::string::npos)
            offset = std::stoull(resumed.body.substr(at + 9));
          (void)v.phone->call(Opcode::WriteChunk, boundary_chunk_body(id, offset, key.substr(offset)));
          (void)v.phone->call(Opcode::WriteCommit, boundary_commit_body(id, key));
          (void)v.phone->call(Opcode::WriteAbort, fmt::format(R"({{"upload":"{}"}})", id));
        }
        if (tablet) {
          tablet->stop();
          swaps += tablet->swaps();
        }
      }
      ASSERT_EQ(boundary_snapshot(v.home), before) << c.what << ", round " << round;
    }
  }
  EXPECT_GT(swaps, 0);
  // With nothing swapped the same upload lands where it was sent.
  v.clear_vault();
  fs::create_directories(v.vault / "d/.ssh");
  fs::create_symlink(v.home, v.vault / "Backup");
  auto begun = v.phone->call(Opcode::WriteBegin,
                             fmt::format(R"({{"path":"d/.ssh/authorized_keys","size":{},"overwrite":true}})", key.size()));
  ASSERT_TRUE(begun.ok()) << begun.body;
  const auto id = boundary_upload_of(begun);
  ASSERT_TRUE(v.phone->call(Opcode::WriteChunk, boundary_chunk_body(id, 0, key)).ok());
  ASSERT_TRUE(v.phone->call(Opcode::WriteCommit, boundary_commit_body(id, key)).ok());
  EXPECT_EQ(read_file(v.vault / "d/.ssh/authorized_keys"), key);
  EXPECT_EQ(boundary_snapshot(v.home), before);
}

// Two devices commit onto one name that only a link leading nowhere holds: it gives way to exactly
// one of them, and the other is told the name is taken.
TEST(VaultBoundaryOnline, TwoCommitsOntoALinkThatLeadsNowhereHaveOneWinner) {
  Shared v;
  const std::string contents[] = {std::string(64 * 1024, 'p'), std::string(64 * 1024, 't')};
  for (int round = 0; round < race_rounds; ++round) {
    const std::string name = fmt::format("dangling{}.bin", round);
    fs::create_symlink(fmt::format("nowhere{}", round), v.vault / name);
    std::string commits[2];
    for (int d = 0; d < 2; ++d) {
      DeviceClient& device = d == 0 ? *v.phone : *v.tablet;
      auto begun = device.call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":{}}})", name, contents[d].size()));
      ASSERT_TRUE(begun.ok()) << begun.body;
      const auto id = boundary_upload_of(begun);
      ASSERT_TRUE(device.call(Opcode::WriteChunk, boundary_chunk_body(id, 0, contents[d])).ok());
      commits[d] = boundary_commit_body(id, contents[d]);
    }
    const int winner = race(v, Opcode::WriteCommit, commits[0], Opcode::WriteCommit, commits[1], name);
    EXPECT_FALSE(fs::is_symlink(v.vault / name)) << "round " << round;
    EXPECT_TRUE(read_file(v.vault / name) == contents[winner]) << "round " << round;
  }
}
