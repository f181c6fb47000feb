// The vault's boundary held by construction: links keep their meaning, a second party renaming
// folders while a job runs never takes it outside, special files are never opened, and racers for
// one new name get exactly one winner.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "pellix/host/vault/archive.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/testing/repeating.h"
#include "vault_support.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::testing;
using Kind = HostError::Kind;
using pellix::testing::Repeating;

namespace {

std::expected<std::filesystem::path, HostError> paths_found_path(const Vault& vault, std::string_view path) {
  auto found = Vault(vault).find(path, LastLink::Follow);
  if (!found) return std::unexpected(std::move(found.error()));
  return shown_path(vault, found->share);
}

struct PathRefusal {
  Kind kind;
  std::string text;
};

template <class T>
PathRefusal path_refusal(const std::expected<T, HostError>& r) {
  if (r) return {Kind::Net, "(succeeded)"};
  return {r.error().kind(), r.error().text()};
}

// Every file under `folder` with its content, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    files[fs::relative(it->path(), folder).string()] = read_file(it->path());
  }
  return files;
}

// Whether any file in `folder` (links not followed) holds `needle`.
bool anything_holds(const fs::path& folder, std::string_view needle) {
  for (const auto& [name, content] : snapshot(folder))
    if (content.find(needle) != std::string::npos) return true;
  return false;
}

// A tree long enough to copy that a second party has time to rename things while it is copied.
void plant_tree(const TempVault& v, const std::string& top, std::string_view content) {
  for (const char* folder : {"", "sub/", "sub/deeper/", "other/"})
    for (int i = 0; i < 12; ++i) v.put(top + "/" + folder + "f" + std::to_string(i) + ".txt", std::string(content) + std::string(2048, 'x'));
}

// Swaps each named entry with the link "Backup" and back, as fast as it can: a round over the names.
std::function<int()> swaps_on_disk(const TempVault& v, std::function<std::vector<std::string>()> names) {
  return [&v, names = std::move(names)] {
    int swaps = 0;
    std::error_code ec;
    for (const auto& name : names()) {
      if (!fs::exists(v.at(name), ec) || fs::is_symlink(v.at(name), ec)) continue;
      if (fs::rename(v.at(name), v.at("aside"), ec); ec) continue;
      if (fs::rename(v.at("Backup"), v.at(name), ec); !ec) {
        ++swaps;
        std::this_thread::yield();
        fs::rename(v.at(name), v.at("Backup"), ec);
      }
      fs::rename(v.at("aside"), v.at(name), ec);
    }
    return swaps;
  };
}

// The folders a copy into `dst` is making, under its temporary name or its own.
std::vector<std::string> folders_being_made(const TempVault& v) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(v.root, ec)) {
    auto name = item.path().filename().string();
    if (name != "dst" && !name.starts_with(".pellix-")) continue;
    names.push_back(name);
    for (const char* inner : {"/sub", "/sub/deeper", "/other"}) names.push_back(name + inner);
  }
  return names;
}

constexpr int swap_rounds = 25;

}  // namespace

TEST(VaultBoundary, LinksInsideTheVaultKeepTheMeaningTheDriveGivesThem) {
  TempVault v;
  v.put("Films/a.mkv", "a");
  v.put("Music/b.mp3", "b");
  fs::create_directories(v.outside / "home");
  std::ofstream(v.outside / "home" / "secret") << "s";
  fs::create_symlink(v.at("Films"), v.at("absolute"));
  fs::create_symlink("../Music", v.at("Films/up"));
  fs::create_symlink("../../vault/Music", v.at("Films/round"));
  fs::create_symlink(v.root, v.outside / "alias");
  fs::create_symlink(v.outside / "alias" / "Music", v.at("through-alias"));
  fs::create_symlink("absolute", v.at("chain"));
  fs::create_symlink("loop-b", v.at("loop-a"));
  fs::create_symlink("loop-a", v.at("loop-b"));
  fs::create_symlink(v.outside / "home", v.at("Backup"));
  fs::create_symlink("../outside/home", v.at("escape"));
  fs::create_symlink("/", v.at("slash"));
  fs::create_symlink(".", v.at("here"));

  struct Case {
    std::string path;
    std::optional<fs::path> resolved;
    Kind kind = Kind::Net;
    std::string text = {};
  } cases[] = {
      {"absolute/a.mkv", v.at("Films/a.mkv")},
      {"Films/up/b.mp3", v.at("Music/b.mp3")},
      {"Films/round/b.mp3", v.at("Music/b.mp3")},
      {"through-alias/b.mp3", v.at("Music/b.mp3")},
      {"chain/a.mkv", v.at("Films/a.mkv")},
      {"here/here/Films", v.at("Films")},
      {"here", v.root},
      {"loop-a", std::nullopt, Kind::Io, "io: Too many levels of symbolic links"},
      {"Backup/secret", std::nullopt, Kind::Denied, "Backup/secret resolves outside the vault"},
      {"escape", std::nullopt, Kind::Denied, "escape resolves outside the vault"},
      {"slash/etc", std::nullopt, Kind::Denied, "slash/etc resolves outside the vault"},
      {"Backup/missing", std::nullopt, Kind::NotFound, "Backup/missing was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = paths_found_path(v.vault, c.path);
    if (c.resolved) {
      ASSERT_TRUE(resolved) << resolved.error().text();
      EXPECT_EQ(*resolved, *c.resolved);
    } else {
      EXPECT_EQ(path_refusal(resolved).kind, c.kind);
      EXPECT_EQ(path_refusal(resolved).text, c.text);
    }
  }
  // Read, listed and described through the links as well; a link kept as itself when it is moved.
  auto listed = Vault(v.vault).list("Films/round");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "b.mp3");
  EXPECT_EQ(Vault(v.vault).stat("through-alias")->name, "Music");
  auto range = Vault(v.vault).open_range("chain/a.mkv", 0, 10);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->length, 1u);
  ASSERT_TRUE(Vault(v.vault).move("Backup", "Films/Backup"));
  EXPECT_TRUE(fs::is_symlink(v.at("Films/Backup")));
  EXPECT_EQ(path_refusal(Vault(v.vault).make_folder("Films/Backup/new")).text, "Films/Backup resolves outside the vault");
  EXPECT_FALSE(fs::exists(v.outside / "home" / "new"));
}

// A second party swaps the folders a copy is writing into for a link to the owner's home, over and
// over: the copy may fail or land in the vault, but nothing outside it is ever written.
TEST(VaultBoundary, ACopyWhoseTargetIsSwappedForALinkNeverWritesOutside) {
  TempVault v;
  const fs::path home = v.outside / "home";
  for (const char* folder : {"", "sub/", "sub/deeper/", "other/"}) write_file(home / (std::string(folder) + "keep.txt"), "owner");
  const auto before = snapshot(home);
  int swaps = 0;
  for (int round = 0; round < swap_rounds; ++round) {
    for (const auto& item : fs::directory_iterator(v.root)) fs::remove_all(item.path());
    plant_tree(v, "src", "device");
    fs::create_symlink(home, v.at("Backup"));
    {
      Repeating swapper(swaps_on_disk(v, [&] { return folders_being_made(v); }));
      (void)Vault(v.vault).copy("src", "dst");
      swapper.stop();
      swaps += swapper.done();
    }
    ASSERT_EQ(snapshot(home), before) << "round " << round;
  }
  EXPECT_GT(swaps, 0);
}

// The same swap on the source: nothing of the owner's home is ever copied or read into reach.
TEST(VaultBoundary, ACopyOrReadWhoseSourceIsSwappedForALinkNeverReadsOutside) {
  TempVault v;
  const fs::path home = v.outside / "home";
  for (const char* folder : {"", "sub/", "sub/deeper/", "other/"})
    for (int i = 0; i < 12; ++i) write_file(home / (std::string(folder) + "f" + std::to_string(i) + ".txt"), "PRIVATE KEY");
  int swaps = 0;
  for (int round = 0; round < swap_rounds; ++round) {
    for (const auto& item : fs::directory_iterator(v.root)) fs::remove_all(item.path());
    plant_tree(v, "src", "device");
    fs::create_symlink(home, v.at("Backup"));
    std::string read;
    {
      Repeating swapper(swaps_on_disk(v, [] { return std::vector<std::string>{"src", "src/sub", "src/sub/deeper"}; }));
      (void)Vault(v.vault).copy("src", "dst");
      for (int i = 0; i < 20; ++i) {
        if (auto range = Vault(v.vault).open_range("src/sub/f" + std::to_string(i % 12) + ".txt", 0, 64)) {
          std::vector<std::uint8_t> bytes(range->length);
          if (read_range_piece(*range, "", 0, bytes)) read.append(bytes.begin(), bytes.end());
        }
      }
      auto batch = build_archive(v.vault, {"src/sub/f1.txt", "src/sub/deeper/f2.txt", "src/f3.txt"}, false, std::nullopt,
                                 1u << 30, nullptr);
      if (batch) read.append(batch->begin(), batch->end());
      swapper.stop();
      swaps += swapper.done();
    }
    EXPECT_EQ(read.find("PRIVATE"), std::string::npos) << "round " << round;
    ASSERT_FALSE(anything_holds(v.root, "PRIVATE")) << "round " << round;
  }
  EXPECT_GT(swaps, 0);
}

namespace {

// FIFOs and devices are listed as files and described, but never opened: every kind that reads
// refuses them at once instead of waiting for a writer or copying a device's endless bytes.
void expect_never_opened(TempVault& v, const std::string& special) {
  fs::create_symlink(special, v.at("link-" + special));
  v.put("Folder/a.txt", "a");
  fs::rename(v.at(special), v.at("Folder/" + special));
  fs::create_symlink("Folder/" + special, v.at(special));
  auto listed = Vault(v.vault).list("Folder");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].kind, EntryKind::Special);
  EXPECT_NE(pellix::json::write(ListReply{*listed}).find(R"("kind":"file")"), std::string::npos);
  for (const auto& path : {"Folder/" + special, special, "link-" + special}) {
    SCOPED_TRACE(path);
    auto stat = Vault(v.vault).stat(path);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->kind, EntryKind::Special);
    EXPECT_EQ(path_refusal(Vault(v.vault).open_range(path, 0, 10)).text, path + ": permission denied");
    EXPECT_EQ(path_refusal(Vault(v.vault).copy(path, "copy")).text, path + ": permission denied");
    EXPECT_FALSE(fs::exists(v.at("copy")));
    auto batch = build_archive(v.vault, {path}, false, std::nullopt, 1u << 30, nullptr);
    ASSERT_TRUE(batch);
    EXPECT_NE(std::string(batch->begin(), batch->end()).find("not a regular file"), std::string::npos);
  }
  EXPECT_EQ(path_refusal(Vault(v.vault).copy("Folder", "Copied")).text, "Folder: permission denied");
  // Renaming and removing act on the entry itself, as for any file.
  ASSERT_TRUE(Vault(v.vault).move("Folder/" + special, "Folder/renamed"));
  ASSERT_TRUE(Vault(v.vault).remove("Folder/renamed", false));
}

}  // namespace

TEST(VaultBoundary, AFifoIsListedButNeverOpened) {
  TempVault v;
  ASSERT_EQ(::mkfifo(v.at("pipe.jpg").c_str(), 0644), 0);
  expect_never_opened(v, "pipe.jpg");
}

TEST(VaultBoundary, ADeviceIsListedButNeverOpened) {
  TempVault v;
  // The device that gives zeros for ever, as a copy would have found.
  if (::mknod(v.at("zero.mkv").c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0)
    GTEST_SKIP() << "no device node can be made here (mknod needs root)";
  expect_never_opened(v, "zero.mkv");
}

namespace {

// `racers` jobs at once, each onto `to`, for `rounds` rounds; exactly one wins each round and the
// others are told it already exists.
template <class Job, class Check>
void expect_one_winner(const TempVault& v, int rounds, int racers, Job job, Check check, std::string_view to) {
  for (int round = 0; round < rounds; ++round) {
    for (const auto& item : fs::directory_iterator(v.root)) fs::remove_all(item.path());
    if (round % 3 == 2) fs::create_symlink(v.at("nowhere"), v.at(to));  // a dangling link gives way too
    for (int i = 0; i < racers; ++i) {
      if (i % 2 == 0) v.put("r" + std::to_string(i), std::string(20000, static_cast<char>('a' + i)));
      else v.put("r" + std::to_string(i) + "/inner", std::string(20000, static_cast<char>('a' + i)));
    }
    std::atomic<int> ready{0};
    std::vector<PathRefusal> results(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < racers) std::this_thread::yield();
        results[i] = path_refusal(job("r" + std::to_string(i)));
      });
    for (auto& thread : threads) thread.join();
    int winners = 0;
    for (int i = 0; i < racers; ++i) {
      if (results[i].kind == Kind::Net) {
        ++winners;
        check(i);
      } else {
        EXPECT_EQ(results[i].kind, Kind::Exists) << results[i].text;
        EXPECT_EQ(results[i].text, std::string(to) + " already exists");
      }
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    for (const auto& item : fs::directory_iterator(v.root))
      EXPECT_FALSE(item.path().filename().string().starts_with(".pellix-")) << "round " << round;
  }
}

std::string whole(const TempVault& v, int i, const std::string& at) {
  return v.get(i % 2 == 0 ? at : at + "/inner");
}

}  // namespace

TEST(VaultBoundary, RenamesAndCopiesOntoOneNewNameHaveOneWinnerOnEveryDrive) {
  struct Case {
    const char* what;
    pellix::platform::MissingMoveCalls missing;
  } cases[] = {
      {"every call", {}},
      {"neither renaming without replacing nor hard links", {.rename_no_replace = true, .rename_exchange = true, .hard_links = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pellix::platform::InjectedMissingMoveCalls lacking(c.missing);
    TempVault v;
    expect_one_winner(
        v, 12, 4, [&](const std::string& from) { return Vault(v.vault).move(from, "same"); },
        [&](int i) {
          EXPECT_EQ(whole(v, i, "same"), std::string(20000, static_cast<char>('a' + i)));
          EXPECT_FALSE(fs::exists(v.at("r" + std::to_string(i))));
        },
        "same");
    expect_one_winner(
        v, 12, 4, [&](const std::string& from) { return Vault(v.vault).copy(from, "same"); },
        [&](int i) { EXPECT_EQ(whole(v, i, "same"), std::string(20000, static_cast<char>('a' + i))); }, "same");
  }
}
