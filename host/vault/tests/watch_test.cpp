#include "pellix/host/vault/watch.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <thread>

#include "faulty_files.h"
#include "vault_support.h"

namespace pellix::host {

// A change as a failing expectation shows it.
void PrintTo(const Change& change, std::ostream* out) {
  static constexpr const char* kinds[] = {"created", "removed", "modified", "renamed", "resynchronise", "library_changed"};
  *out << kinds[static_cast<int>(change.kind)];
  if (!change.path.empty()) *out << " " << change.path;
  if (!change.from.empty() || !change.to.empty()) *out << " " << change.from << " -> " << change.to;
}

namespace {

namespace fs = std::filesystem;
using platform::Notification;
using platform::NotificationKind;
using testing::TempVault;

const fs::path root = "/v/Media";

Notification event(NotificationKind kind, std::vector<fs::path> paths) {
  Notification n;
  n.kind = kind;
  n.paths = std::move(paths);
  return n;
}
Notification created(const char* rel) { return event(NotificationKind::Created, {root / rel}); }
Notification removed(const char* rel) { return event(NotificationKind::Removed, {root / rel}); }
Notification modified(const char* rel) { return event(NotificationKind::Modified, {root / rel}); }
Notification renamed(const char* rel) { return event(NotificationKind::Renamed, {root / rel}); }

std::vector<Change> changes_of(const std::vector<Notification>& batch, std::set<std::string> existing = {},
                               const fs::path& withheld = {}) {
  return batch_changes(batch, root, withheld, [&](const fs::path& p) {
    return existing.contains(p.lexically_relative(root).generic_string());
  });
}

TEST(ChangeBatches, ReducedToOneChangePerPathAndKind) {
  struct Case {
    const char* what;
    std::vector<Notification> batch;
    std::set<std::string> existing;
    std::vector<Change> expected;
  };
  const Case cases[] = {
      {"created then written", {created("a"), modified("a"), modified("a")}, {"a"}, {Change::created("a")}},
      {"created and deleted", {created("a"), removed("a")}, {}, {}},
      {"deleted and made again", {removed("a"), created("a")}, {"a"}, {Change::modified("a")}},
      {"changed then deleted", {modified("a"), removed("a")}, {}, {Change::removed("a"), Change::modified("a")}},
      {"renamed inside", {renamed("old"), renamed("new")}, {"new"}, {Change::removed("old"), Change::created("new")}},
      {"removed before created before modified",
       {modified("m"), created("c"), removed("r")},
       {"c", "m"},
       {Change::removed("r"), Change::created("c"), Change::modified("m")}},
      {"the root, outside and system folders",
       {event(NotificationKind::Created, {root, "/v/Media2/x", "/elsewhere/y", root / "$RECYCLE.BIN" / "z"})},
       {},
       {}},
      {"an error spoils the window", {created("a"), Notification::failure("queue overflow"), modified("b")}, {"a"},
       {Change::resynchronise()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(changes_of(c.batch, c.existing), c.expected);
  }
}

TEST(ChangeBatches, SixtyFourPathsAreSentAndSixtyFiveAreOneResynchronise) {
  std::vector<Notification> batch;
  std::set<std::string> existing;
  for (int i = 0; i < 65; ++i) {
    auto name = "f" + std::to_string(i);
    existing.insert(name);
    batch.push_back(created(existing.find(name)->c_str()));
  }
  EXPECT_EQ(changes_of(batch, existing), std::vector<Change>{Change::resynchronise()});
  batch.pop_back();
  auto sent = changes_of(batch, existing);
  EXPECT_EQ(sent.size(), 64u);
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const Change& c) { return c.kind == Change::Kind::Created; }));
}

TEST(ChangeBatches, InvalidNamesAreMendedAndTheWithheldFolderIsNeverSent) {
  auto changes = changes_of({event(NotificationKind::Modified, {root / "bad\xff.txt", root / "cfg" / "host.json"})},
                            {}, root / "cfg");
  EXPECT_EQ(changes, std::vector<Change>{Change::modified("bad\uFFFD.txt")});
}

// A cut-off character in a changed name is sent as one U+FFFD.
TEST(ChangeBatches, ACutOffCharacterIsOneReplacement) {
  auto changes = changes_of({event(NotificationKind::Modified, {root / "cut\xE2\x82.txt"})}, {}, root / "cfg");
  EXPECT_EQ(changes, std::vector<Change>{Change::modified("cut\uFFFD.txt")});
}

// Takes what arrives on the receiver until `quiet` passes with nothing new.
std::vector<Change> gather(Broadcast<Change>::Receiver& receiver, std::chrono::milliseconds quiet,
                           std::chrono::milliseconds first_wait = std::chrono::seconds(10)) {
  std::vector<Change> out;
  auto deadline = std::chrono::steady_clock::now() + first_wait;
  for (;;) {
    if (auto got = receiver.try_recv()) {
      if (auto* c = std::get_if<Change>(&got->value)) out.push_back(*c);
      deadline = std::chrono::steady_clock::now() + quiet;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(FolderWatcher, RealChangesArriveAsBatches) {
  TempVault v;
  v.put("Films/old.mkv", "x");
  auto watcher = start_watcher(v.vault);
  ASSERT_TRUE(watcher) << watcher.error().text();
  ASSERT_TRUE(testing::wait_walked(**watcher));
  auto receiver = subscribe_changes(**watcher);

  v.put("Films/new.mkv", "data");
  auto first = gather(receiver, std::chrono::milliseconds(400));
  EXPECT_EQ(first, std::vector<Change>{Change::created("Films/new.mkv")});

  fs::create_directories(v.at("Series/S1"));
  auto folders = gather(receiver, std::chrono::milliseconds(400));
  ASSERT_FALSE(folders.empty());
  v.put("Series/S1/e1.mkv", "e");  // inside a folder that appeared after the start
  auto inside = gather(receiver, std::chrono::milliseconds(400));
  EXPECT_NE(std::find(inside.begin(), inside.end(), Change::created("Series/S1/e1.mkv")), inside.end());

  fs::rename(v.at("Films/old.mkv"), v.at("Films/renamed.mkv"));
  auto moved = gather(receiver, std::chrono::milliseconds(400));
  EXPECT_EQ(moved, (std::vector<Change>{Change::removed("Films/old.mkv"), Change::created("Films/renamed.mkv")}));

  // More changes than a batch holds come as a resynchronise. A busy machine may spread them over
  // batches small enough to be sent change by change; then every one of them comes.
  for (int i = 0; i < 65; ++i) v.put("Many/f" + std::to_string(i), "");
  std::vector<Change> many;
  auto told = [&many] {
    if (std::find(many.begin(), many.end(), Change::resynchronise()) != many.end()) return true;
    for (int i = 0; i < 65; ++i)
      if (std::find(many.begin(), many.end(), Change::created("Many/f" + std::to_string(i))) == many.end()) return false;
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !told() && std::chrono::steady_clock::now() < until;) {
    auto more = gather(receiver, std::chrono::milliseconds(400));
    many.insert(many.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(told()) << many.size() << " changes, none of them a resynchronise";
}

TEST(FolderWatcher, NotifiedChangesReachOnlyThoseSubscribedAndTheBroadcastClosesWithTheHandle) {
  TempVault v;
  auto watcher = start_watcher(v.vault).value();
  ASSERT_TRUE(testing::wait_walked(*watcher));  // the first walk's own resynchronise is not looked for
  notify_change(*watcher, Change::library_changed());  // nobody listens: lost without an error
  auto receiver = subscribe_changes(*watcher);
  notify_change(*watcher, Change::resynchronise());
  auto got = receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Change>(got->value), Change::resynchronise());
  EXPECT_FALSE(receiver.try_recv());

  watcher.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    if (auto r = receiver.try_recv())
      closed = std::holds_alternative<Received<Change>::Closed>(r->value);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed);
}

TEST(FolderWatcher, AFolderThatCannotBeWatchedIsRefused) {
  TempVault v;
  auto missing = v.root / "missing";
  auto refused = start_watcher(testing::vault_of(missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HostError::Kind::BadRequest);
  EXPECT_TRUE(refused.error().text().starts_with("could not watch " + missing.string() + ": ")) << refused.error().text();
}

}  // namespace
}  // namespace pellix::host

namespace pellix::host {
namespace {

// A file renamed in "d" just before "d" is renamed away and a link to an outside folder that holds a
// file of the new name takes its place: whether the renamed name is there is asked beneath the vault,
// so it is told as removed, never as created through the link.
TEST(FolderWatcher, WhetherARenamedNameIsThereIsNeverAskedThroughALink) {
  TempVault v;
  v.put("d/x.txt", "mine");
  std::ofstream(v.outside / "y.txt") << "owner's";
  fs::create_symlink(v.outside, v.at("Backup"));
  auto watcher = start_watcher(v.vault);
  ASSERT_TRUE(watcher) << watcher.error().text();
  ASSERT_TRUE(testing::wait_walked(**watcher));
  auto receiver = subscribe_changes(**watcher);
  fs::rename(v.at("d/x.txt"), v.at("d/y.txt"));
  fs::rename(v.at("d"), v.at("dd"));
  fs::rename(v.at("Backup"), v.at("d"));
  auto told = gather(receiver, std::chrono::milliseconds(400));
  EXPECT_EQ(std::find(told.begin(), told.end(), Change::created("d/y.txt")), told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), Change::created("dd")), told.end());
}

// The served vault's watcher opens the folder as every job does: a folder put in the vault's place
// is not the vault, and is not watched.
TEST(FolderWatcher, TheVaultsWatcherStartsOnlyOnTheFolderThatWasChecked) {
  TempVault v;
  VaultRoot checked(v.root, "Vault", platform::system_files());
  checked.identity = EntryIdentity{1, 1};
  auto refused = start_watcher(Vault(std::move(checked)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "could not watch " + v.root.string() + ": No such file or directory");
}


// A folder that arrives while its listing fails leaves the folders in it unwatched: every feed is told
// to resynchronise rather than miss what changes in them.
TEST(FolderWatcher, AFolderThatCannotBeListedIsToldAsAResynchronise) {
  TempVault v;
  auto drive = std::make_shared<testing::FaultyFiles>();
  v.use_files(drive);
  auto watcher = start_watcher(v.vault);
  ASSERT_TRUE(watcher) << watcher.error().text();
  ASSERT_TRUE(testing::wait_walked(**watcher));
  auto receiver = subscribe_changes(**watcher);
  std::atomic<int> lists{0};
  auto failing = drive->inject([&](testing::FileStep step, std::string_view) {
    return step == testing::FileStep::List && lists++ == 0 ? EIO : 0;
  });
  fs::create_directories(v.outside / "new" / "sub");
  fs::rename(v.outside / "new", v.at("new"));
  auto told = gather(receiver, std::chrono::milliseconds(400));
  EXPECT_GE(lists.load(), 1);
  EXPECT_NE(std::find(told.begin(), told.end(), Change::resynchronise()), told.end()) << told.size() << " changes";
}

// A folder of the vault that opens but cannot be read (a process's folder in /proc that has just
// ended, a failing disk) holds up nothing: the walk ends, every feed is told to resynchronise, and the
// folders beside it are watched.
TEST(FolderWatcher, AFolderWhoseEntriesCannotBeReadIsAResynchroniseAndTheWalkEnds) {
  TempVault v;
  v.put("a/x.txt", "x");
  v.put("broken/sub/y.txt", "y");
  v.put("z/deep/w.txt", "w");
  auto drive = std::make_shared<testing::FaultyFiles>();
  v.use_files(drive);
  std::promise<void> subscribed;
  auto listening = subscribed.get_future().share();
  auto failing = drive->inject([listening](testing::FileStep step, std::string_view name) {
    if (step != testing::FileStep::ListRead || !name.ends_with("/broken")) return 0;
    listening.wait_for(std::chrono::seconds(30));  // the walk tells nothing before the test listens
    return ENOENT;
  });
  auto watcher = start_watcher(v.vault);
  ASSERT_TRUE(watcher) << watcher.error().text();
  auto receiver = subscribe_changes(**watcher);
  subscribed.set_value();
  ASSERT_TRUE(testing::wait_walked(**watcher, std::chrono::seconds(30))) << "the walk never ends";
  auto told = gather(receiver, std::chrono::milliseconds(400));
  EXPECT_EQ(told, std::vector<Change>{Change::resynchronise()});
  v.put("z/deep/new.txt", "n");
  told = gather(receiver, std::chrono::milliseconds(400));
  EXPECT_EQ(told, std::vector<Change>{Change::created("z/deep/new.txt")});
}

}  // namespace
}  // namespace pellix::host

namespace pellix::host {
namespace {

// A drive mounted on a folder of the vault, and unmounted again, costs the watcher only the drive's own
// folders, and every feed is told of it as that one folder modified (which asks the library for no
// scan), never as a resynchronise; one of the kernel's own file systems mounted there walks nothing.
// Runs only in a mount namespace of its own (host/server/tests/own_mounts.sh).
TEST(WatchedMountsIsolated, AMountInTheVaultCostsOnlyItsOwnFoldersAndIsToldAsThatFolderModified) {
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  TempVault v;
  for (int i = 0; i < 50; ++i) fs::create_directories(v.at("many/" + std::to_string(i)));
  fs::create_directories(v.at("usb"));
  fs::create_directories(v.at("proc"));
  auto drive = std::make_shared<testing::FaultyFiles>();
  v.use_files(drive);
  auto watcher = start_watcher(v.vault);
  ASSERT_TRUE(watcher) << watcher.error().text();
  ASSERT_TRUE(testing::wait_walked(**watcher));
  auto receiver = subscribe_changes(**watcher);
  std::atomic<int> lists{0};
  auto counting = drive->inject([&](testing::FileStep step, std::string_view) {
    if (step == testing::FileStep::List) ++lists;
    return 0;
  });
  const auto usb = v.at("usb"), proc = v.at("proc");
  struct Case {
    const char* what;
    std::function<int()> change;
    std::vector<Change> told;
    int most_lists;
  };
  const Case cases[] = {
      {"a drive mounted", [&] { return ::mount("pellix-usb", usb.c_str(), "tmpfs", 0, "size=1m"); },
       {Change::modified("usb")}, 1},
      {"the drive unmounted", [&] { return ::umount2(usb.c_str(), 0); }, {Change::modified("usb")}, 1},
      {"proc mounted", [&] { return ::mount("proc", proc.c_str(), "proc", 0, nullptr); }, {Change::modified("proc")}, 0},
      {"proc unmounted", [&] { return ::umount2(proc.c_str(), MNT_DETACH); }, {Change::modified("proc")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lists = 0;
    ASSERT_EQ(c.change(), 0) << std::strerror(errno);
    EXPECT_EQ(gather(receiver, std::chrono::milliseconds(400)), c.told);
    EXPECT_LE(lists.load(), c.most_lists);
  }
}

}  // namespace
}  // namespace pellix::host
