#include "pellix/platform/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <stdio.h>
#include <unistd.h>

#include "pellix/testing/watches.h"

namespace fs = std::filesystem;
using namespace pellix::platform;
using namespace std::chrono_literals;

namespace {

struct NotifyDir {
  fs::path path;
  NotifyDir() {
    std::string pattern = (fs::temp_directory_path() / "pellix-notify-XXXXXX").string();
    path = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~NotifyDir() { fs::remove_all(path); }
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

using Seen = std::map<std::string, std::set<NotificationKind>>;

// Everything reported until nothing more comes for a while, by path relative to `root`.
Seen drain(TreeNotificationReader& reader, const fs::path& root, std::vector<std::string>* errors = nullptr,
           std::chrono::milliseconds quiet = 300ms) {
  Seen seen;
  for (;;) {
    auto got = reader.next(std::chrono::steady_clock::now() + quiet);
    if (!got) break;
    auto* n = std::get_if<Notification>(&*got);
    if (!n) break;
    if (n->error) {
      if (errors) errors->push_back(*n->error);
      continue;
    }
    for (const auto& p : n->paths) seen[p.lexically_relative(root).generic_string()].insert(n->kind);
  }
  return seen;
}

}  // namespace

TEST(TreeNotifications, ReportsChangesInFoldersOldAndNew) {
  NotifyDir t;
  fs::create_directories(t.path / "old/deep");
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path));

  touch(t.path / "old/deep/a.txt");
  fs::create_directory(t.path / "new");
  touch(t.path / "new/b.txt");
  auto seen = drain(opened->reader, t.path);
  EXPECT_TRUE(seen["old/deep/a.txt"].contains(NotificationKind::Created));
  EXPECT_TRUE(seen["new"].contains(NotificationKind::Created));
  EXPECT_TRUE(seen["new/b.txt"].contains(NotificationKind::Created));

  // The new folder is watched from now on, also under the name it is moved to.
  fs::rename(t.path / "new", t.path / "moved");
  touch(t.path / "moved/c.txt");
  fs::remove(t.path / "old/deep/a.txt");
  seen = drain(opened->reader, t.path);
  EXPECT_TRUE(seen["new"].contains(NotificationKind::Renamed));
  EXPECT_TRUE(seen["moved"].contains(NotificationKind::Renamed));
  EXPECT_TRUE(seen["moved/c.txt"].contains(NotificationKind::Created));
  EXPECT_TRUE(seen["old/deep/a.txt"].contains(NotificationKind::Removed));
  EXPECT_FALSE(seen.contains("new/c.txt"));
}

TEST(TreeNotifications, AFolderMovedInIsWatchedAndWhatItHoldsIsReported) {
  NotifyDir t, outside;
  fs::create_directory(t.path / "in");
  fs::create_directories(outside.path / "bundle/inner");
  touch(outside.path / "bundle/inner/x.mkv");
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path));
  fs::rename(outside.path / "bundle", t.path / "in/bundle");
  auto seen = drain(opened->reader, t.path);
  EXPECT_TRUE(seen["in/bundle"].contains(NotificationKind::Renamed));
  EXPECT_TRUE(seen["in/bundle/inner/x.mkv"].contains(NotificationKind::Created));
  touch(t.path / "in/bundle/inner/y.mkv");
  seen = drain(opened->reader, t.path);
  EXPECT_TRUE(seen["in/bundle/inner/y.mkv"].contains(NotificationKind::Created));
}

TEST(TreeNotifications, SkippedFolderAndContentChanges) {
  NotifyDir t;
  fs::create_directories(t.path / "cfg");
  touch(t.path / "file");
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path, t.path / "cfg"));
  touch(t.path / "cfg/host.json");
  { std::ofstream(t.path / "file", std::ios::app) << "more"; }
  auto seen = drain(opened->reader, t.path);
  EXPECT_FALSE(seen.contains("cfg/host.json"));
  EXPECT_TRUE(seen["file"].contains(NotificationKind::Modified));
}

TEST(TreeNotifications, AnOverflowingQueueIsReportedAsAnError) {
  NotifyDir t;
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path));
  // Nobody reads while far more changes happen than the kernel keeps (16,384 by default).
  for (int i = 0; i < 9000; ++i) {
    auto p = t.path / ("f" + std::to_string(i));
    touch(p);
  }
  std::vector<std::string> errors;
  drain(opened->reader, t.path, &errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "the drive reported more changes than it could keep");
}

TEST(TreeNotifications, ARootThatCannotBeWatchedFailsAndTheReaderEndsWithTheSource) {
  NotifyDir t;
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  auto missing = opened->source.watch_tree(t.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  ASSERT_TRUE(opened->source.watch_tree(t.path));
  auto reader = std::move(opened->reader);
  std::thread waiter([&] { EXPECT_FALSE(reader.next(std::nullopt).has_value()); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(opened->source); }
  waiter.join();
}

namespace {

using pellix::testing::folders_in;
using pellix::testing::watched_inodes;

std::set<pellix::testing::FolderIdentity> shared(const std::set<pellix::testing::FolderIdentity>& a,
                                                 const std::set<pellix::testing::FolderIdentity>& b) {
  std::set<pellix::testing::FolderIdentity> both;
  for (const auto& x : a)
    if (b.contains(x)) both.insert(x);
  return both;
}

bool names_outside(const Seen& seen) {
  for (const auto& [path, kinds] : seen)
    if (path.find("OUTSIDE") != std::string::npos || path.starts_with("..")) return true;
  return false;
}

// A home folder outside the tree, with folders and files whose names say where they are.
void plant_outside(const fs::path& home) {
  fs::create_directories(home / "sub/inner");
  touch(home / "sub/OUTSIDE-SECRET-1.txt");
  touch(home / "sub/inner/OUTSIDE-SECRET-2.txt");
}

constexpr int swap_rounds = 150;

// A name of five characters, so that its record takes 32 bytes.
std::string fmt_name(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "f%04d", i);
  return name;
}
constexpr int exchange_rounds = 4000;

}  // namespace

// Each round makes "d/sub", renames "d" away and the owner's link "Backup" into its place before the
// watcher reads a thing, then puts the names back: the watcher never names what is outside, and never
// watches an outside folder, whether the link leads to a small folder or a big tree.
TEST(TreeNotifications, AFolderSwappedForALinkNeverLeadsTheWatcherOutside) {
  NotifyDir home;
  plant_outside(home.path);
  struct Case {
    const char* what;
    fs::path outside;
    const char* made;  // the folder made in "d", which the outside holds too
  };
  const Case cases[] = {{"a home folder", home.path, "sub"}, {"a big tree", "/usr", "share"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!fs::is_directory(c.outside / c.made)) continue;
    const auto outside = folders_in(c.outside);
    NotifyDir t;
    fs::create_directory(t.path / "d");
    fs::create_symlink(c.outside, t.path / "Backup");
    auto opened = open_tree_notifications();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->source.watch_tree(t.path));
    for (int round = 0; round < swap_rounds; ++round) {
      fs::create_directory(t.path / "d" / c.made);
      fs::rename(t.path / "d", t.path / "dd");
      fs::rename(t.path / "Backup", t.path / "d");
      auto seen = drain(opened->reader, t.path, nullptr, 20ms);
      fs::rename(t.path / "d", t.path / "Backup");
      fs::rename(t.path / "dd", t.path / "d");
      fs::remove(t.path / "d" / c.made);
      auto after = drain(opened->reader, t.path, nullptr, 20ms);
      ASSERT_FALSE(names_outside(seen) || names_outside(after)) << "round " << round;
      ASSERT_TRUE(shared(watched_inodes(), outside).empty()) << "round " << round;
    }
    // What is made in the vault's own folder is told under its own name.
    fs::create_directory(t.path / "d" / c.made);
    touch(t.path / "d" / c.made / "mine.txt");
    auto seen = drain(opened->reader, t.path);
    EXPECT_TRUE(seen[std::string("d/") + c.made + "/mine.txt"].contains(NotificationKind::Created));
  }
}

// A program exchanges the folder "d" with the link "Backup" (renameat2 RENAME_EXCHANGE) thousands of
// times while the watcher reads, so the halves of its renames fall into different reads and its names
// are taken by the link in between. Afterwards every folder of the tree is watched, none outside is,
// nothing outside was named, and a change deep in "d" is told.
TEST(TreeNotifications, AFolderExchangedWithALinkStaysWatchedAndNothingOutsideIsNamed) {
  NotifyDir t, home;
  plant_outside(home.path);
  fs::create_directories(t.path / "d/sub/inner");
  touch(t.path / "d/sub/inner/own.txt");
  fs::create_symlink(home.path, t.path / "Backup");
  const auto outside = folders_in(home.path);
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path));
  std::atomic<bool> done{false};
  std::thread exchanger([&] {
    const auto d = (t.path / "d").string(), backup = (t.path / "Backup").string();
    for (int i = 0; i < 2 * exchange_rounds; ++i) {
      ASSERT_EQ(::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE), 0);
      if (i % 64 == 0) std::this_thread::yield();
    }
    done = true;
  });
  Seen seen;
  while (!done) {
    auto more = drain(opened->reader, t.path, nullptr, 5ms);
    seen.insert(more.begin(), more.end());
  }
  exchanger.join();
  auto rest = drain(opened->reader, t.path);
  seen.insert(rest.begin(), rest.end());
  EXPECT_FALSE(names_outside(seen));
  const auto watched = watched_inodes();
  EXPECT_TRUE(shared(watched, outside).empty());
  const auto own = folders_in(t.path);
  EXPECT_EQ(shared(watched, own), own) << own.size() - shared(watched, own).size() << " folders unwatched";
  touch(t.path / "d/sub/inner/later.txt");
  auto later = drain(opened->reader, t.path);
  EXPECT_TRUE(later["d/sub/inner/later.txt"].contains(NotificationKind::Created));
}


// The halves of a folder's rename land in two reads (2,047 creations fill the first read of 64 KiB up to
// the rename's first half, every record taking 32 bytes), and by the time the second is read the new
// name is a link and the folder has moved on to a third name. Its watch follows it all the same: what
// changes in it later is told.
TEST(TreeNotifications, AFolderWhoseRenameIsSplitAcrossReadsKeepsItsWatch) {
  NotifyDir t, home;
  fs::create_directories(t.path / "d/inner");
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path));
  for (int i = 0; i < 2047; ++i) {
    const auto name = (t.path / fmt_name(i)).string();
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  fs::rename(t.path / "d", t.path / "e");
  fs::rename(t.path / "e", t.path / "f");
  fs::create_symlink(home.path, t.path / "e");
  std::vector<std::string> errors;
  drain(opened->reader, t.path, &errors);
  touch(t.path / "f/inner/later.txt");
  auto later = drain(opened->reader, t.path, &errors);
  EXPECT_TRUE(later["f/inner/later.txt"].contains(NotificationKind::Created));
  EXPECT_EQ(shared(watched_inodes(), folders_in(t.path)), folders_in(t.path));
}
