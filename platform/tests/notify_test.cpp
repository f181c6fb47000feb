#include "pellix/platform/notify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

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
Seen drain(TreeNotificationReader& reader, const fs::path& root, std::vector<std::string>* errors = nullptr) {
  Seen seen;
  for (;;) {
    auto got = reader.next(std::chrono::steady_clock::now() + 300ms);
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
