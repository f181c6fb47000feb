#include "pellix/platform/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pellix/platform/drives.h"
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

// The folder at `root` watched for as long as that path names the folder it names now.
std::expected<void, IoError> watch_folder(TreeNotificationSource& source, const fs::path& root,
                                          const fs::path& skip = {}) {
  auto access = TreeAccess::of_folder(root);
  if (!access) return std::unexpected(std::move(access.error()));
  return source.watch_tree(root, std::move(*access), skip);
}

using Seen = std::map<std::string, std::set<NotificationKind>>;

// Everything reported until nothing more comes for a while (or, given a limit, until it has passed),
// by path relative to `root`.
Seen drain(TreeNotificationReader& reader, const fs::path& root, std::vector<std::string>* errors = nullptr,
           std::chrono::milliseconds quiet = 300ms, std::optional<std::chrono::seconds> limit = std::nullopt) {
  Seen seen;
  const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::seconds(0));
  for (;;) {
    if (limit && std::chrono::steady_clock::now() > until) break;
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
  ASSERT_TRUE(watch_folder(opened->source, t.path));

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
  ASSERT_TRUE(watch_folder(opened->source, t.path));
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
  ASSERT_TRUE(watch_folder(opened->source, t.path, t.path / "cfg"));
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
  ASSERT_TRUE(watch_folder(opened->source, t.path));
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
  auto missing = watch_folder(opened->source, t.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  ASSERT_TRUE(watch_folder(opened->source, t.path));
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

constexpr int split_swap_rounds = 10;

// A name of five characters, so that its record takes 32 bytes.
std::string fmt_name(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "f%04d", i);
  return name;
}
constexpr int exchange_rounds = 4000;

}  // namespace

// Fills the first read of events up to its last record: 2,047 creations of five-letter names, each
// record taking 32 bytes of the reader's 64 KiB, so that the next event is the last of that read and
// what follows it falls into the next read.
void fill_first_read(const fs::path& folder) {
  for (int i = 0; i < 2047; ++i) {
    const auto name = (folder / fmt_name(i)).string();
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
}
void empty_first_read(const fs::path& folder) {
  for (int i = 0; i < 2047; ++i) fs::remove(folder / fmt_name(i));
}

// Each round makes "d/sub" as the last event of one read, then renames "d" away and the owner's link
// "Backup" into its place before the watcher reads a thing: by the time the watcher goes to watch
// "d/sub", "d" is the link, and the renames that say so are in the next read. It never names what is
// outside, and never watches an outside folder, whether the link leads to a small folder or a big tree.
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
    fs::create_directory(t.path / "many");
    fs::create_symlink(c.outside, t.path / "Backup");
    auto opened = open_tree_notifications();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(watch_folder(opened->source, t.path));
    for (int round = 0; round < split_swap_rounds; ++round) {
      fill_first_read(t.path / "many");
      fs::create_directory(t.path / "d" / c.made);
      fs::rename(t.path / "d", t.path / "dd");
      fs::rename(t.path / "Backup", t.path / "d");
      auto seen = drain(opened->reader, t.path, nullptr, 20ms);
      fs::rename(t.path / "d", t.path / "Backup");
      fs::rename(t.path / "dd", t.path / "d");
      fs::remove(t.path / "d" / c.made);
      empty_first_read(t.path / "many");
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
  ASSERT_TRUE(watch_folder(opened->source, t.path));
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
  ASSERT_TRUE(watch_folder(opened->source, t.path));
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

namespace {

// Runs `work` on a thread of its own; whether it ended within `limit`. A walk that never ends is left
// running with what it holds, so the test can go on to fail.
bool ends_within(std::function<void()> work, std::chrono::seconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([work = std::move(work), ended] {
    work();
    ended->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

// The tree at `top`, every listing of folder `broken` failing at its first read with `number`.
TreeAccess failing_reads_of(const fs::path& top, const fs::path& broken, int number) {
  auto access = TreeAccess::of_folder(top).value();
  const auto inode = metadata(broken, false).value().inode;
  access.list = [inode, number](const Handle& folder) -> std::expected<FolderListing, IoError> {
    auto listing = FolderListing::open(folder);
    if (!listing || folder.metadata().value().inode != inode) return listing;
    return FolderListing::reads_checked(std::move(*listing), [number] { return number; });
  };
  return access;
}

}  // namespace

// A folder that opens but cannot be read (a process's folder in /proc that has just ended, a failing
// disk) is an error for that folder only: the walk ends, goes on with the folders beside it, and the
// reader is told, both at the start and when such a folder arrives later.
TEST(TreeNotifications, AFolderThatCannotBeReadIsAnErrorAndTheWalkGoesOnWithTheRest) {
  NotifyDir t, outside;
  for (const char* folder : {"a/deep", "broken/sub", "z/deep"}) fs::create_directories(t.path / folder);
  fs::create_directories(outside.path / "arriving/sub");
  struct Case {
    const char* what;
    bool at_start;
  };
  for (const Case c : {Case{"at the start", true}, Case{"arriving later", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path broken = c.at_start ? t.path / "broken" : outside.path / "arriving";
    auto opened = std::make_shared<OpenedNotifications>(open_tree_notifications().value());
    auto access = failing_reads_of(t.path, broken, ENOENT);
    std::vector<std::string> errors;
    auto walked = std::make_shared<std::expected<void, IoError>>();
    ASSERT_TRUE(ends_within([opened, access, walked, top = t.path] { *walked = opened->source.watch_tree(top, access); }, 30s))
        << "the walk never ends";
    ASSERT_TRUE(*walked);
    std::string listed = (t.path / "broken").native();
    if (!c.at_start) {
      drain(opened->reader, t.path);
      fs::rename(broken, t.path / "arriving");
      listed = (t.path / "arriving").native();
    }
    Seen seen;
    ASSERT_TRUE(ends_within([&] { seen = drain(opened->reader, t.path, &errors); }, 30s)) << "the walk never ends";
    EXPECT_NE(std::find(errors.begin(), errors.end(), "could not list " + listed + ": No such file or directory"),
              errors.end())
        << errors.size() << " errors";
    const std::string file = c.at_start ? "first.txt" : "later.txt";
    touch(t.path / "a/deep" / file);
    touch(t.path / "z/deep" / file);
    seen = drain(opened->reader, t.path);
    EXPECT_TRUE(seen["a/deep/" + file].contains(NotificationKind::Created));
    EXPECT_TRUE(seen["z/deep/" + file].contains(NotificationKind::Created));
    if (!c.at_start) fs::rename(t.path / "arriving", broken);
  }
}

// With the system's allowance of watches run out (a small one set in a user namespace of the test's
// own, platform/tests/small_watch_allowance.sh), the walk adds no more watches and goes on to the end,
// and the reader is told once how many folders it left unwatched; a folder that arrives later and
// finds no watch left is told the same way. What is watched still tells its changes.
TEST(TreeNotificationsOutOfWatches, TheWalkEndsAndTellsOnceHowManyFoldersAreNotWatched) {
  const char* allowance_text = std::getenv("PELLIX_WATCH_ALLOWANCE");
  if (!allowance_text) GTEST_SKIP() << "needs a small allowance of watches of its own";
  const int allowance = std::atoi(allowance_text);
  NotifyDir t;
  const int folders = allowance * 3;
  for (int i = 0; i < folders; ++i) fs::create_directories(t.path / ("f" + std::to_string(i % 7)) / std::to_string(i));
  const auto all = folders_in(t.path);
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_top(t.path, TreeAccess::of_folder(t.path).value()));
  const auto watched = opened->reader.walk();
  EXPECT_LE(watched, static_cast<std::size_t>(allowance));
  std::vector<Notification> told;
  for (;;) {
    auto got = opened->reader.next(std::chrono::steady_clock::now() + 300ms);
    if (!got || !std::holds_alternative<Notification>(*got)) break;
    if (auto& n = std::get<Notification>(*got); n.error) told.push_back(n);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].unwatched, all.size() - watched);
  EXPECT_EQ(*told[0].error, std::to_string(all.size() - watched) +
                                " folders are not watched: the system's allowance of watches ran out");
  fs::create_directory(t.path / "later");
  std::vector<std::string> errors;
  auto seen = drain(opened->reader, t.path, &errors);
  EXPECT_TRUE(seen["later"].contains(NotificationKind::Created));
  EXPECT_EQ(errors, std::vector<std::string>{std::to_string(all.size() - watched + 1) +
                                             " folders are not watched: the system's allowance of watches ran out"});
  touch(t.path / "top.txt");
  seen = drain(opened->reader, t.path);
  EXPECT_TRUE(seen["top.txt"].contains(NotificationKind::Created));
}

// A drive mounted on a folder of the tree hides what the folder held and tells no event of it: the
// watcher finds out from the mount table, reports the folder as modified, and walks what the drive holds.
// Runs only in a mount namespace of the test's own (host/server/tests/own_mounts.sh).
TEST(TreeNotificationsOwnMounts, ADriveMountedInTheTreeIsToldAndWalked) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  NotifyDir t;
  fs::create_directories(t.path / "in/mnt");
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(watch_folder(opened->source, t.path));
  ASSERT_EQ(::mount("pellix-inner", (t.path / "in/mnt").c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  EXPECT_TRUE(drain(opened->reader, t.path)["in/mnt"].contains(NotificationKind::Modified)) << "the mount was not told";
  fs::create_directories(t.path / "in/mnt/deep");
  drain(opened->reader, t.path);
  touch(t.path / "in/mnt/deep/on-the-drive.txt");
  auto seen = drain(opened->reader, t.path);
  EXPECT_TRUE(seen["in/mnt/deep/on-the-drive.txt"].contains(NotificationKind::Created));
  ASSERT_EQ(::umount2((t.path / "in/mnt").c_str(), MNT_DETACH), 0);
}

namespace {

// The tree at `top` as of_folder reaches it, counting the folders it lists; with `kernel`, the
// kernel's own file systems are left out as the vault leaves them out.
TreeAccess counting_lists(const fs::path& top, std::shared_ptr<std::atomic<int>> lists, bool kernel = false) {
  auto access = TreeAccess::of_folder(top).value();
  access.list = [lists](const Handle& folder) {
    ++*lists;
    return FolderListing::open(folder);
  };
  if (kernel)
    access.skip = [](const Handle&, const Handle& opened) { return on_kernel_file_system(opened.fd()).value_or(true); };
  return access;
}

// What one mount or unmount was told as: the paths with their kinds, and the errors.
struct Told {
  Seen seen;
  std::vector<std::string> errors;
};
Told told_after(TreeNotificationReader& reader, const fs::path& root) {
  Told t;
  t.seen = drain(reader, root, &t.errors);
  return t;
}

void unmount_all(const fs::path& at) {
  while (::umount2(at.c_str(), MNT_DETACH) == 0) {
  }
}

}  // namespace

// A drive mounted on a folder of the tree costs only its own folders: they alone are walked and
// watched, and the mount is told as the folder it is on modified, with no error. Once it
// leaves, its folders are no longer watched (a bound folder lives on elsewhere, and would report its
// changes under the tree's names) and the folder it uncovers is walked and told the same way.
TEST(TreeNotificationsOwnMounts, ADriveMountedOrUnmountedInTheTreeCostsOnlyItsOwnFolders) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  NotifyDir t, drive;
  for (int i = 0; i < 40; ++i) fs::create_directories(t.path / "many" / std::to_string(i));
  fs::create_directories(t.path / "in/mnt/under");
  ASSERT_EQ(::mount("pellix-drive", drive.path.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  fs::create_directories(drive.path / "deep/deeper");
  const auto drive_folders = folders_in(drive.path);
  auto lists = std::make_shared<std::atomic<int>>(0);
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path, counting_lists(t.path, lists)));
  drain(opened->reader, t.path);

  *lists = 0;
  ASSERT_EQ(::mount(drive.path.c_str(), (t.path / "in/mnt").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto mounted = told_after(opened->reader, t.path);
  EXPECT_TRUE(mounted.errors.empty()) << mounted.errors.front();
  EXPECT_EQ(mounted.seen, (Seen{{"in/mnt", {NotificationKind::Modified}}}));
  EXPECT_LE(lists->load(), static_cast<int>(drive_folders.size()));
  EXPECT_EQ(shared(watched_inodes(), drive_folders), drive_folders);
  touch(t.path / "in/mnt/deep/deeper/on-the-drive.txt");
  EXPECT_TRUE(drain(opened->reader, t.path)["in/mnt/deep/deeper/on-the-drive.txt"].contains(NotificationKind::Created));

  *lists = 0;
  ASSERT_EQ(::umount2((t.path / "in/mnt").c_str(), 0), 0) << std::strerror(errno);
  auto unmounted = told_after(opened->reader, t.path);
  EXPECT_TRUE(unmounted.errors.empty()) << unmounted.errors.front();
  EXPECT_EQ(unmounted.seen, (Seen{{"in/mnt", {NotificationKind::Modified}}}));
  EXPECT_LE(lists->load(), 2);
  EXPECT_TRUE(shared(watched_inodes(), drive_folders).empty());
  touch(drive.path / "deep/deeper/left.txt");
  touch(t.path / "in/mnt/under/uncovered.txt");
  auto after = drain(opened->reader, t.path);
  EXPECT_FALSE(after.contains("in/mnt/deep/deeper/left.txt"));
  EXPECT_TRUE(after["in/mnt/under/uncovered.txt"].contains(NotificationKind::Created));
  unmount_all(drive.path);
}

// The kernel's own file systems are left out of the tree: one mounted on a folder of it walks nothing
// and is told as that folder modified, a drive mounted inside one is not looked at, and the folder one
// uncovers when it leaves is walked alone.
TEST(TreeNotificationsOwnMounts, AKernelFileSystemMountedInTheTreeWalksNothing) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  NotifyDir t;
  for (int i = 0; i < 40; ++i) fs::create_directories(t.path / "many" / std::to_string(i));
  fs::create_directories(t.path / "in/proc");
  auto lists = std::make_shared<std::atomic<int>>(0);
  auto opened = open_tree_notifications();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->source.watch_tree(t.path, counting_lists(t.path, lists, true)));
  drain(opened->reader, t.path);

  *lists = 0;
  if (::mount("proc", (t.path / "in/proc").c_str(), "proc", 0, nullptr) != 0 &&
      ::mount("/proc", (t.path / "in/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    GTEST_SKIP() << "cannot mount proc: " << std::strerror(errno);
  auto mounted = told_after(opened->reader, t.path);
  EXPECT_TRUE(mounted.errors.empty()) << mounted.errors.front();
  EXPECT_EQ(mounted.seen, (Seen{{"in/proc", {NotificationKind::Modified}}}));
  EXPECT_EQ(lists->load(), 0);
  ASSERT_EQ(::mount("pellix-inside", (t.path / "in/proc/sys").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  auto inside = told_after(opened->reader, t.path);
  EXPECT_TRUE(inside.errors.empty()) << inside.errors.front();
  EXPECT_TRUE(inside.seen.empty()) << inside.seen.begin()->first;
  EXPECT_EQ(lists->load(), 0);
  const dev_t kernel = metadata(t.path / "in/proc", false).value().device;
  for (const auto& [device, inode] : watched_inodes()) EXPECT_NE(device, kernel) << inode;

  unmount_all(t.path / "in/proc");
  auto unmounted = told_after(opened->reader, t.path);
  EXPECT_TRUE(unmounted.errors.empty()) << unmounted.errors.front();
  EXPECT_EQ(unmounted.seen, (Seen{{"in/proc", {NotificationKind::Modified}}}));
  EXPECT_EQ(lists->load(), 1);
}

// A folder of the tree bound at another place of it shows the same folders at two places, where one
// watch can follow only one of them: it is watched where it was found first, and the tree is not
// walked again and again for it.
TEST(TreeNotificationsOwnMounts, AFolderBoundElsewhereInTheTreeIsNotWalkedAgainAndAgain) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  struct Case {
    const char* what;
    bool before_watching;
  };
  for (const Case c : {Case{"bound before the watch", true}, Case{"bound while watched", false}}) {
    SCOPED_TRACE(c.what);
    NotifyDir t;
    fs::create_directories(t.path / "a/sub");
    fs::create_directories(t.path / "b");
    auto bind = [&] { return ::mount((t.path / "a").c_str(), (t.path / "b").c_str(), nullptr, MS_BIND, nullptr); };
    if (c.before_watching) {
      ASSERT_EQ(bind(), 0) << std::strerror(errno);
    }
    auto lists = std::make_shared<std::atomic<int>>(0);
    auto opened = open_tree_notifications();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->source.watch_tree(t.path, counting_lists(t.path, lists)));
    if (!c.before_watching) {
      drain(opened->reader, t.path);
      ASSERT_EQ(bind(), 0) << std::strerror(errno);
    }
    // Walked again, it would be told as an error a few settling waits later, and again after each walk.
    std::vector<std::string> errors;
    drain(opened->reader, t.path, &errors, 1s, 10s);
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first " << errors.front();
    const int walked = lists->load();
    touch(t.path / "a/sub/x.txt");
    auto seen = drain(opened->reader, t.path, &errors, 1s, 10s);
    EXPECT_TRUE(seen["a/sub/x.txt"].contains(NotificationKind::Created) ||
                seen["b/sub/x.txt"].contains(NotificationKind::Created));
    EXPECT_EQ(lists->load(), walked);
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors";
    unmount_all(t.path / "b");
  }
}

// A tree on a drive of its own goes whole when its drive is unmounted, every folder on it told so,
// whether or not the mount table can be read: nothing is looked for at the top again, so whatever is
// mounted there next (another drive on the same device number shows a root of the same numbers) is
// neither held nor watched.
TEST(TreeNotificationsOwnMounts, ATreeWhoseOwnDriveIsUnmountedIsNotWalkedAgain) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  for (bool table : {true, false}) {
    SCOPED_TRACE(table ? "the mount table read" : "no mount table");
    NotifyDir t;
    const auto drive = t.path / "drive";
    fs::create_directory(drive);
    std::optional<OpenedNotifications> opened;
    if (table) {
      opened = open_tree_notifications().value();
    } else {
      // A socket, which cannot be opened, bound over the process's mount table while the watcher is made.
      const auto stand_in = t.path / "stand-in";
      const int made = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(made, 0) << std::strerror(errno);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, stand_in.c_str(), sizeof address.sun_path - 1);
      const int bound = ::bind(made, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(made);
      ASSERT_EQ(bound, 0) << std::strerror(errno);
      const auto mount_table = "/proc/" + std::to_string(::getpid()) + "/mountinfo";
      ASSERT_EQ(::mount(stand_in.c_str(), mount_table.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      opened = open_tree_notifications().value();
      unmount_all(mount_table);
    }
    ASSERT_EQ(::mount("pellix-drive", drive.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    fs::create_directories(drive / "sub/deep");
    auto looked = std::make_shared<std::atomic<int>>(0);
    auto access = TreeAccess::of_folder(drive).value();
    access.open_top = [looked, open_top = access.open_top] {
      ++*looked;
      return open_top();
    };
    ASSERT_TRUE(opened->source.watch_tree(drive, std::move(access)));
    drain(opened->reader, drive);
    const int before = looked->load();

    ASSERT_EQ(::umount2(drive.c_str(), 0), 0) << std::strerror(errno);
    std::vector<std::string> errors;
    EXPECT_EQ(drain(opened->reader, drive, &errors), Seen{});
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(looked->load(), before) << "the top was looked for again";
    unmount_all(drive);
  }
}
