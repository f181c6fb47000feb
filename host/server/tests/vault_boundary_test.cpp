// The vault's boundary against devices on real TLS on loopback: a second device renaming folders while
// a first one copies or reads never takes the bytes outside the vault, FIFOs and devices in the vault
// stop nothing, and devices racing for one new name get exactly one winner.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "convert_support.h"
#include "faulty_files.h"
#include "host_process.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/media/scan.h"
#include "pellix/testing/repeating.h"
#include "pellix/testing/vaults.h"
#include "pellix/testing/watches.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using pellix::testing::Repeating;
namespace fs = std::filesystem;

namespace {

// A host sharing a vault that holds the owner's link "Backup" to a home folder outside it, with one
// device paired and a second one on its own connection. Its drive lets a test in at any step.
struct Shared {
  TempDir files;
  fs::path vault;
  fs::path home;
  std::shared_ptr<FaultyFiles> drive = std::make_shared<FaultyFiles>();
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;
  std::optional<DeviceClient> tablet;

  // `plant` fills the vault before sharing starts and scans it; `configure` changes the host's settings.
  explicit Shared(const std::function<void(const fs::path&)>& plant = {},
                  const std::function<void(HostConfig&)>& configure = {}, ConverterSetup converter = {}) {
    vault = files.path / "Media";
    home = files.path / "home";
    fs::create_directories(vault);
    fs::create_directories(home);
    vault = fs::canonical(vault);
    home = fs::canonical(home);
    if (plant) plant(vault);
    auto config = config_without_pin();
    config.vault_path = vault;
    if (configure) configure(config);
    s.emplace(std::move(config), ConnectionOptions{}, std::move(converter), RuntimeThreads{}, test_pin_proof_iterations,
              drive);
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

// The tablet swaps each named entry with "Backup" and back by Rename requests, a round over the names.
std::function<int()> swaps_by_device(DeviceClient& device, std::function<std::vector<std::string>()> names) {
  return [&device, names = std::move(names)] {
    int swaps = 0;
    for (const auto& name : names()) {
      if (!device.call(Opcode::Rename, rename_body(name, "aside")).ok()) continue;
      if (device.call(Opcode::Rename, rename_body("Backup", name)).ok()) {
        ++swaps;
        (void)device.call(Opcode::Rename, rename_body(name, "Backup"));
      }
      (void)device.call(Opcode::Rename, rename_body("aside", name));
    }
    return swaps;
  };
}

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
    Repeating tablet(swaps_by_device(*v.tablet, being_made));
    for (int copy = 0; copy < 3; ++copy) {
      (void)v.phone->call(Opcode::Copy, rename_body("src", "dst"));
      (void)v.phone->call(Opcode::Remove, R"({"path":"dst","recursive":true})");
    }
    tablet.stop();
    swaps += tablet.done();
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
      Repeating tablet(swaps_by_device(*v.tablet, [] { return std::vector<std::string>{"src", "src/sub"}; }));
      for (int i = 0; i < 3; ++i) {
        (void)v.phone->call(Opcode::Copy, rename_body("src", fmt::format("dst{}", i)));
        replies += v.phone->call(Opcode::Read, R"({"path":"src/sub/f1.txt","offset":0,"length":100})").body;
        replies += v.phone->call(Opcode::ReadBatch, R"({"paths":["src/f2.txt","src/sub/f3.txt"],"accept_compression":false})").body;
      }
      tablet.stop();
      swaps += tablet.done();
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
    ASSERT_TRUE(v.phone->call(Opcode::WriteChunk, chunk_body(upload, 0, uploaded)).ok());
    const auto commit = R"({"upload":")" + upload + R"(","blake3":")" + hash + R"(","mtime":null})";
    int winner = 0;
    if (let_in == LetIn::AtOnce) {
      winner = race(v, Opcode::WriteCommit, commit, Opcode::Rename, rename_body(from, name), name);
    } else {
      Reply commit_reply, rename_reply;
      std::atomic<bool> let{false};
      {
        // The first move onto the name is the one sent first; the other goes in just before it.
        auto faults = v.drive->inject([&](FileStep step, std::string_view to) {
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

// A program on the host's own machine swapping `name` with "Backup" and back, far faster than a
// device's Renames can.
std::function<int()> swaps_by_program(const fs::path& vault, const std::string& name) {
  return [entry = vault / name, aside = vault / "aside-here", link = vault / "Backup"] {
    std::error_code ec;
    fs::rename(entry, aside, ec);
    if (ec) return 0;
    fs::rename(link, entry, ec);
    const bool swapped = !ec;
    if (swapped) {
      std::this_thread::yield();
      fs::rename(entry, link, ec);
    }
    fs::rename(aside, entry, ec);
    std::this_thread::yield();
    return swapped ? 1 : 0;
  };
}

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
        std::optional<Repeating> tablet;
        std::optional<Repeating> owner;
        if (c.device) tablet.emplace(swaps_by_device(*v.tablet, [] { return std::vector<std::string>{"d"}; }));
        if (c.owner) owner.emplace(swaps_by_program(v.vault, "d"));
        for (int upload = 0; upload < 4; ++upload) {
          auto begun = v.phone->call(
              Opcode::WriteBegin, fmt::format(R"({{"path":"d/.ssh/authorized_keys","size":{},"overwrite":true}})", key.size()));
          if (!begun.ok()) continue;
          const auto id = boundary_upload_of(begun);
          (void)v.phone->call(Opcode::WriteChunk, chunk_body(id, 0, key.substr(0, 6)));
          // A resume finds the temporary file the same way, and goes on from what it holds.
          auto resumed = v.phone->call(
              Opcode::WriteBegin,
              fmt::format(R"({{"path":"d/.ssh/authorized_keys","size":{},"overwrite":true,"resume":"{}"}})", key.size(), id));
          std::uint64_t offset = 0;
          if (auto at = resumed.body.find("\"offset\":"); resumed.ok() && at != std::string::npos)
            offset = std::stoull(resumed.body.substr(at + 9));
          (void)v.phone->call(Opcode::WriteChunk, chunk_body(id, offset, key.substr(offset)));
          (void)v.phone->call(Opcode::WriteCommit, boundary_commit_body(id, key));
          (void)v.phone->call(Opcode::WriteAbort, fmt::format(R"({{"upload":"{}"}})", id));
        }
        if (tablet) {
          tablet->stop();
          swaps += tablet->done();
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
  ASSERT_TRUE(v.phone->call(Opcode::WriteChunk, chunk_body(id, 0, key)).ok());
  ASSERT_TRUE(v.phone->call(Opcode::WriteCommit, boundary_commit_body(id, key)).ok());
  EXPECT_EQ(read_file(v.vault / "d/.ssh/authorized_keys"), key);
  EXPECT_EQ(boundary_snapshot(v.home), before);
}

// Two devices commit onto one name that only a link leading nowhere holds: it gives way to exactly
// one of them, and the other is told the name is taken. The tablet's commit is let in just before
// the phone's first move onto the name, or its second where it makes one (a mover that looks again
// and then moves), or both are sent at once.
TEST(VaultBoundaryOnline, TwoCommitsOntoALinkThatLeadsNowhereHaveOneWinner) {
  Shared v;
  const std::string contents[] = {std::string(64 * 1024, 'p'), std::string(64 * 1024, 't')};
  for (int round = 0; round < race_rounds; ++round) {
    const int let_in_before_move = round % 3;  // 0: at once
    const std::string name = fmt::format("dangling{}.bin", round);
    fs::create_symlink(fmt::format("nowhere{}", round), v.vault / name);
    std::string commits[2];
    for (int d = 0; d < 2; ++d) {
      DeviceClient& device = d == 0 ? *v.phone : *v.tablet;
      auto begun = device.call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":{}}})", name, contents[d].size()));
      ASSERT_TRUE(begun.ok()) << begun.body;
      const auto id = boundary_upload_of(begun);
      ASSERT_TRUE(device.call(Opcode::WriteChunk, chunk_body(id, 0, contents[d])).ok());
      commits[d] = boundary_commit_body(id, contents[d]);
    }
    int winner = 0;
    if (let_in_before_move == 0) {
      winner = race(v, Opcode::WriteCommit, commits[0], Opcode::WriteCommit, commits[1], name);
    } else {
      Reply replies[2];
      std::atomic<int> moves{0};
      std::atomic<bool> let{false};
      {
        // Until the tablet is let in, every move onto the name is the phone's.
        auto faults = v.drive->inject([&](FileStep step, std::string_view to) {
          if (step != FileStep::Move || to != name || let.load() || ++moves != let_in_before_move) return 0;
          let = true;
          replies[1] = v.tablet->call(Opcode::WriteCommit, commits[1]);
          return 0;
        });
        replies[0] = v.phone->call(Opcode::WriteCommit, commits[0]);
      }
      // A phone that made no second move has won already; the tablet comes after it.
      if (!let.load()) replies[1] = v.tablet->call(Opcode::WriteCommit, commits[1]);
      EXPECT_NE(replies[0].ok(), replies[1].ok()) << "round " << round << ": " << replies[0].body << " / " << replies[1].body;
      winner = replies[0].ok() ? 0 : 1;
      expect_error(replies[1 - winner], "exists", name + " already exists");
    }
    EXPECT_FALSE(fs::is_symlink(v.vault / name)) << "round " << round;
    EXPECT_TRUE(read_file(v.vault / name) == contents[winner]) << "round " << round;
  }
}

namespace {

// A video of `seconds` at `size`, made once per name.
const fs::path& boundary_video(const std::string& name, const std::string& size, double seconds,
                               std::vector<std::string> extra = {}) {
  static TempDir dir;
  static std::map<std::string, fs::path> made;
  auto& path = made[name];
  if (path.empty()) {
    path = dir.path / name;
    pellix::testing::make_video(path, size, seconds, extra);
  }
  return path;
}

// A red photo of `size`, made once per size.
const fs::path& boundary_photo(const std::string& size) {
  static TempDir dir;
  static std::map<std::string, fs::path> made;
  auto& path = made[size];
  if (path.empty()) {
    path = dir.path / (size + ".jpg");
    EXPECT_TRUE(pellix::testing::ffmpeg(fmt::format("-f lavfi -i color=c=red:s={} -frames:v 1 '{}'", size, path.string())));
  }
  return path;
}

std::string thumbnail_body(std::string_view path, int size) {
  return fmt::format(R"({{"path":"{}","size":{}}})", path, size);
}

// The video and photo in "d" inside the vault, and others of the same names in the owner's home,
// which "Backup" leads to: each tells itself apart by its length, its size, its title, its
// subtitle file's name.
void plant_media(const fs::path& vault, const fs::path& home) {
  fs::create_directories(vault / "d");
  fs::copy_file(boundary_video("inside.mkv", "176x144", 1), vault / "d/clip.mkv");
  fs::copy_file(boundary_photo("64x48"), vault / "d/photo.jpg");
  write_file(vault / "d/clip.en.srt", "1\n00:00:00,000 --> 00:00:01,000\ninside\n");
  fs::create_symlink(home, vault / "Backup");
  if (fs::exists(home / "clip.mkv")) return;
  fs::copy_file(boundary_video("outside.mkv", "320x240", 4, {"-metadata", "title=OUTSIDE-CANARY"}), home / "clip.mkv");
  fs::copy_file(boundary_photo("200x100"), home / "photo.jpg");
  write_file(home / "clip.fr.srt", "1\n00:00:00,000 --> 00:00:01,000\nOUTSIDE\n");
}

constexpr int media_swap_rounds = 8;
// Each kind is answered in most runs' first rounds; a host that answers a kind in none of these
// never does.
constexpr int media_swap_rounds_at_most = 64;

}  // namespace

// Thumbnails, both Convert forms and Subtitles of files in "d" while the tablet and a program here swap
// "d" with the link "Backup" to the owner's home: what is answered is always the vault's own file or a
// refusal, the cache never keeps a picture of the home's photo under the vault file's key, and the home
// stays as it was.
TEST(VaultBoundaryOnline, MediaJobsWhoseFileIsRenamedAwayNeverReadOutside) {
  Shared v({}, {}, ConverterSetup{real_ffmpeg, {software}});
  v.clear_vault();
  plant_media(v.vault, v.home);
  const auto home_before = boundary_snapshot(v.home);
  // The vault file's own pictures, asked for before anything is swapped.
  std::map<int, std::string> own;
  for (int size : {300, 1000}) {
    auto picture = v.phone->call(Opcode::Thumbnail, thumbnail_body("d/photo.jpg", size));
    ASSERT_TRUE(picture.ok()) << picture.message();
    own[size] = picture.body;
  }
  auto own_check = v.phone->call(Opcode::Convert, R"({"path":"d/clip.mkv","check":true})");
  ASSERT_TRUE(own_check.ok()) << own_check.message();
  ASSERT_NE(own_check.body.find(R"("duration":1)"), std::string::npos) << own_check.body;

  int device_swaps = 0, answered_pictures = 0, answered_checks = 0, answered_streams = 0;
  const auto base = fs::last_write_time(v.vault / "d/photo.jpg");
  // Until each kind has been answered once: the swaps refuse a round's one stream about half the
  // time, more on a busy machine, and a probe out of time tells no length.
  auto all_answered = [&] { return answered_pictures > 0 && answered_checks > 0 && answered_streams > 0; };
  for (int round = 0; round < media_swap_rounds || (!all_answered() && round < media_swap_rounds_at_most); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // A new time, so each round's pictures are made afresh.
    const auto photo_time = base + std::chrono::seconds(round + 1);
    auto replant = [&] {
      v.clear_vault();
      plant_media(v.vault, v.home);
      fs::last_write_time(v.vault / "d/photo.jpg", photo_time);
    };
    replant();
    std::string replies;
    {
      Repeating tablet(swaps_by_device(*v.tablet, [] { return std::vector<std::string>{"d"}; }));
      Repeating here(swaps_by_program(v.vault, "d"));
      for (int i = 0; i < 3; ++i) {
        for (int size : {300, 1000}) {
          auto picture = v.phone->call(Opcode::Thumbnail, thumbnail_body("d/photo.jpg", size));
          if (picture.ok()) {
            ++answered_pictures;
            ASSERT_TRUE(picture.body == own[size]) << "a picture of another file, size " << size;
          }
        }
        // A probe that runs out of time on a busy machine answers without a duration.
        auto checked = v.phone->call(Opcode::Convert, R"({"path":"d/clip.mkv","check":true})");
        if (checked.ok() && checked.body.find(R"("duration":)") != std::string::npos) {
          ++answered_checks;
          ASSERT_EQ(checked.body, own_check.body) << "the length of another file was told";
        }
        replies += v.phone->call(Opcode::Subtitles, R"({"path":"d/clip.mkv"})").body;
      }
      v.phone->send(Opcode::Convert, R"({"path":"d/clip.mkv","check":false})");
      auto started = v.phone->receive();
      if (started.ok()) {
        ++answered_streams;
        for (;;) {
          auto frame = v.phone->receive();
          if (!frame.ok() || frame.body.empty()) break;
          replies += frame.body;
        }
      }
      here.stop();
      tablet.stop();
      device_swaps += tablet.done();
    }
    EXPECT_EQ(replies.find("OUTSIDE"), std::string::npos) << "something of the home reached a reply";
    EXPECT_EQ(replies.find("clip.fr.srt"), std::string::npos);
    ASSERT_EQ(boundary_snapshot(v.home), home_before) << "the home was written";
    // Asked again with the names back in place (the same photo, the same time): what the cache kept
    // under the vault file's key is its own picture.
    replant();
    for (int size : {300, 1000}) {
      auto picture = v.phone->call(Opcode::Thumbnail, thumbnail_body("d/photo.jpg", size));
      ASSERT_TRUE(picture.ok()) << picture.message();
      ASSERT_TRUE(picture.body == own[size]) << "the cache kept a picture of another file, size " << size;
    }
  }
  EXPECT_GT(device_swaps, 0);
  EXPECT_GT(answered_pictures, 0);
  EXPECT_GT(answered_checks, 0);
  EXPECT_GT(answered_streams, 0);
}

// The picture-size pass measuring a library film while the tablet swaps its folder "Films" with the
// link "Backup" to the owner's home just as the pass waits for a permit (both are held here meanwhile):
// it stores the vault film's size, never the size of the home's film of that name.
TEST(VaultBoundaryOnline, ThePictureSizeProbeOfAFilmRenamedAwayNeverMeasuresOutside) {
  const std::string film = "Films/Heat.1995.1080p.mkv";
  Shared v(
      [&](const fs::path& vault) {
        fs::create_directories(vault / "Films");
        fs::copy_file(boundary_video("inside.mkv", "176x144", 1), vault / film);
        // Large enough to be a library film; the zeros after the video are never read.
        fs::resize_file(vault / film, pellix::testing::library_video_bytes);
      },
      [&](HostConfig& config) { config.library_enabled = true; });
  fs::copy_file(boundary_video("outside.mkv", "320x240", 4, {"-metadata", "title=OUTSIDE-CANARY"}),
                v.home / "Heat.1995.1080p.mkv");
  fs::resize_file(v.home / "Heat.1995.1080p.mkv", pellix::testing::library_video_bytes);
  fs::create_symlink(v.home, v.vault / "Backup");
  const auto home_before = boundary_snapshot(v.home);
  auto& state = v.s->state();
  auto measured = [&]() -> std::vector<std::optional<Resolution>> {
    std::vector<std::optional<Resolution>> sizes;
    for (const auto& [key, size] : *state.library.picture_sizes.lock())
      if (key.starts_with(film)) sizes.push_back(size);
    return sizes;
  };
  const std::vector<std::optional<Resolution>> own{Resolution{176, 144}};
  ASSERT_TRUE(eventually([&] { return !state.library.sizing.load() && !measured().empty(); }));
  ASSERT_EQ(measured(), own);

  auto rename = [&](std::string_view from, std::string_view to) {
    ASSERT_TRUE(v.tablet->call(Opcode::Rename, rename_body(from, to)).ok()) << from << " -> " << to;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    state.library.picture_sizes.lock()->clear();
    {
      // Held for two devices: one owner alone is never given both.
      auto take = [&](std::string owner) -> asio::awaitable<std::optional<AsyncSemaphore::Permit>> {
        co_return co_await state.library.thumbnail_permits.acquire(std::move(owner));
      };
      std::vector<std::optional<AsyncSemaphore::Permit>> held;
      for (const char* owner : {"phone", "laptop"})
        held.push_back(asio::co_spawn(state.executor, take(owner), asio::use_future).get());
      media::start_measuring_sizes(v.s->host.state);
      // The pass has found the film once it waits for a permit.
      ASSERT_TRUE(eventually([&] { return state.library.thumbnail_permits.waiting() == 1; }));
      rename("Films", "aside");
      rename("Backup", "Films");
    }
    ASSERT_TRUE(eventually([&] { return !state.library.sizing.load(); }));
    EXPECT_EQ(measured(), own) << "another file than the one found was measured";
    rename("Films", "Backup");
    rename("aside", "Films");
    ASSERT_EQ(boundary_snapshot(v.home), home_before);
  }
}

namespace {

using pellix::testing::folders_in;
using pellix::testing::FolderIdentity;
using pellix::testing::watched_inodes;

std::size_t shared_count(const std::set<FolderIdentity>& a, const std::set<FolderIdentity>& b) {
  return static_cast<std::size_t>(std::count_if(a.begin(), a.end(), [&](const FolderIdentity& x) { return b.contains(x); }));
}

// A host in a process of its own sharing "Media", which holds the folder "d" and the owner's link
// "Backup" to a folder outside; a writable device and a second device whose change feed is read
// throughout.
struct WatchedChild {
  TempDir files;
  fs::path vault = files.path / "Media";
  std::optional<HostProcess> host;
  std::optional<DeviceClient> writer;
  std::optional<DeviceClient> feed;
  std::thread reading;
  std::mutex mutex;
  std::string told;  // every change the feed brought
  std::atomic<bool> ended{false};

  explicit WatchedChild(const fs::path& outside, const std::function<void(const fs::path&)>& plant = {}) {
    fs::create_directories(vault / "d");
    vault = fs::canonical(vault);
    fs::create_symlink(outside, vault / "Backup");
    if (plant) plant(vault);
    host.emplace(vault);
    writer.emplace(host->port, std::chrono::seconds(30));
    writer->pair_without_pin("Writer");
    feed.emplace(host->port, std::chrono::seconds(120));
    feed->pair_without_pin("Reader");
    feed->send(Opcode::Watch);
    reading = std::thread([this] {
      try {
        for (;;) {
          auto frame = feed->receive();
          std::lock_guard lock(mutex);
          told += frame.body + "\n";
          if (!frame.ok() || frame.body.find("end-of-test") != std::string::npos) break;
        }
      } catch (const std::exception&) {
      }
      ended = true;
    });
    // The feed runs once a change made now comes through it.
    EXPECT_TRUE(writer->call(Opcode::Mkdir, R"({"path":"feed-runs"})").ok());
    EXPECT_TRUE(eventually([&] { return feed_holds("feed-runs"); }, std::chrono::seconds(60)));
  }
  ~WatchedChild() {
    (void)writer->call(Opcode::Mkdir, R"({"path":"end-of-test"})");
    (void)eventually([&] { return ended.load(); }, std::chrono::seconds(60));
    host.reset();
    reading.join();
  }
  bool feed_holds(std::string_view text) {
    std::lock_guard lock(mutex);
    return told.find(text) != std::string::npos;
  }
  std::set<FolderIdentity> watched() const { return watched_inodes(std::to_string(host->pid())); }
  // Waits until a folder made now is told by its name: what came before it has been told. A watcher
  // that has just lost track tells a resynchronise instead, and the next one is named.
  void settled(int round) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string name = fmt::format("mark-{}-{}", round, attempt);
      ASSERT_TRUE(writer->call(Opcode::Mkdir, fmt::format(R"({{"path":"{}"}})", name)).ok());
      if (eventually([&] { return feed_holds(name); }, std::chrono::seconds(5))) return;
    }
    FAIL() << "no folder made after round " << round << " was told";
  }
};

// A program on the host's machine exchanging "d" and "Backup" (renameat2 RENAME_EXCHANGE) as fast as
// it can, leaving the names as they were when stopped.
std::function<int()> exchanges_by_program(const fs::path& vault) {
  return [d = (vault / "d").string(), backup = (vault / "Backup").string()] {
    if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) != 0) return 0;
    std::this_thread::yield();
    // A device's renames may hold one of the names away for a moment.
    for (int tries = 0; tries < 1000; ++tries)
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0) break;
    return 1;
  };
}

constexpr int watcher_swap_rounds = 1000;

}  // namespace

// A writable device sends "Mkdir d/sub", "Rename d dd", "Rename Backup d" at once and puts the names
// back, round after round, alone or while a program here exchanges "d" and "Backup": no change feed
// names anything outside, and the host (in a process of its own) never watches an outside folder,
// whether the link leads to a home folder or to a big tree.
TEST(VaultBoundaryOnline, TheFolderWatcherNeverFollowsALinkOutOfTheVault) {
  TempDir outside_files;
  const fs::path home = outside_files.path / "home";
  fs::create_directories(home / "sub/deeper");
  write_file(home / "sub/OUTSIDE-SECRET-1.txt", "owner's");
  write_file(home / "sub/deeper/OUTSIDE-SECRET-2.txt", "owner's");
  struct Case {
    const char* what;
    fs::path outside;
    const char* made;  // the folder the device makes in "d", which the outside holds too
    bool program;
  };
  const Case cases[] = {{"the device alone", home, "sub", false},
                        {"with a program exchanging the names", home, "sub", true},
                        {"a link to a big tree", "/usr", "share", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!fs::is_directory(c.outside / c.made)) continue;
    const auto outside = folders_in(c.outside);
    WatchedChild child(c.outside);
    const auto made = fmt::format("d/{}", c.made);
    std::optional<Repeating> program;
    if (c.program) program.emplace(exchanges_by_program(child.vault));
    int swapped = 0;
    for (int round = 0; round < watcher_swap_rounds; ++round) {
      auto& device = *child.writer;
      device.send(Opcode::Mkdir, fmt::format(R"({{"path":"{}"}})", made));
      device.send(Opcode::Rename, rename_body("d", "dd"));
      device.send(Opcode::Rename, rename_body("Backup", "d"));
      (void)device.receive();
      bool moved = device.receive().ok();
      swapped += moved && device.receive().ok();
      (void)device.call(Opcode::Rename, rename_body("d", "Backup"));
      (void)device.call(Opcode::Rename, rename_body("dd", "d"));
      (void)device.call(Opcode::Remove, fmt::format(R"({{"path":"{}","recursive":true}})", made));
      if (round % 100 == 99) {
        ASSERT_EQ(shared_count(child.watched(), outside), 0u) << "round " << round;
      }
    }
    if (program) program->stop();
    child.settled(watcher_swap_rounds);
    EXPECT_GT(swapped, 0);
    EXPECT_EQ(shared_count(child.watched(), outside), 0u);
    EXPECT_FALSE(child.feed_holds("OUTSIDE")) << "an outside name reached a feed";
    EXPECT_FALSE(child.feed_holds("/deeper")) << "an outside folder reached a feed";
    // Every folder of the vault is watched still.
    const auto own = folders_in(child.vault);
    EXPECT_EQ(shared_count(child.watched(), own), own.size());
  }
}

// A program here exchanges the folder "d" (with folders in it) and the link "Backup" for a few
// thousand rounds. The halves of the renames fall into different reads of the host's watcher and its
// names are taken by the link in between; afterwards every folder of the vault is watched again, and
// a file made deep in "d" is told to the feed. Whatever the watcher lost meanwhile, it said so with a
// resynchronise.
TEST(VaultBoundaryOnline, AFolderAProgramExchangesWithALinkStaysWatched) {
  TempDir outside_files;
  const fs::path home = outside_files.path / "home";
  fs::create_directories(home / "sub/deeper");
  WatchedChild child(home, [](const fs::path& vault) { fs::create_directories(vault / "d/sub/deeper"); });
  const auto outside = folders_in(home);
  {
    Repeating program(exchanges_by_program(child.vault));
    while (program.done() < 4000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.settled(0);
  const auto own = folders_in(child.vault);
  auto watched_all = [&] { return shared_count(child.watched(), own) == own.size(); };
  EXPECT_TRUE(eventually(watched_all, std::chrono::seconds(30)))
      << own.size() - shared_count(child.watched(), own) << " folders unwatched";
  EXPECT_EQ(shared_count(child.watched(), outside), 0u);
  ASSERT_TRUE(child.writer->call(Opcode::Mkdir, R"({"path":"d/sub/deeper/later"})").ok());
  EXPECT_TRUE(eventually([&] { return child.feed_holds("d/sub/deeper/later"); }, std::chrono::seconds(60)));
}

