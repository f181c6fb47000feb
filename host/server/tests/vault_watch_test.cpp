#include "pellix/host/server/vault_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "faulty_files.h"
#include "host_support.h"
#include "vault_support.h"
#include "pellix/host/vault/watch.h"
#include "pellix/host/core/stars.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/vault/vault.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

struct WatchedVaultHost : Host {
  fs::path vault = dir.path / "Drive" / "Media";
  std::atomic<int> scans{0};
  std::shared_ptr<const pellix::platform::FileSystem> drive;
  explicit WatchedVaultHost(std::shared_ptr<const pellix::platform::FileSystem> through = nullptr)
      : drive(std::move(through)) {
    fs::create_directories(vault);
    auto config = fresh_config();
    config.vault_path = vault;
    start_with_counting_scans(config);
  }
  void start_with_counting_scans(HostConfig config) {
    ASSERT_TRUE(write_config(config, config_path()).has_value());
    auto o = options();
    o.files = drive;
    o.scan_pass = [this](HostRef) -> asio::awaitable<void> {
      ++scans;
      co_return;
    };
    auto started = start_host(std::move(config), config_path(), std::move(o));
    ASSERT_TRUE(started.has_value());
    state = std::move(*started);
  }
  void cycle() { run(*runtime, vault_watch_cycle(*state)); }
  fs::path data() const { return dir.path / "cfg"; }
  // A second vault to choose.
  fs::path other_vault() const {
    auto other = dir.path / "Other";
    fs::create_directories(other);
    return other;
  }
};

}  // namespace

TEST(VaultWatch, NoVaultConfiguredOnlyWaits) {
  Host h;
  h.start(fresh_config());
  clear_log();
  run(*h.runtime, vault_watch_cycle(*h.state));
  EXPECT_TRUE(log_lines().empty());
}

TEST(VaultWatch, AVaultThatGoesIsLoggedOnceAndNoLongerServed) {
  WatchedVaultHost h;
  auto& s = *h.state;
  auto feed_watcher = run(*h.runtime, wait_change_sender(s));
  ASSERT_NE(feed_watcher, nullptr);
  auto changed = s.vault.changed.subscribe();
  fs::rename(h.vault, h.dir.path / "elsewhere");
  clear_log();
  h.cycle();
  h.cycle();
  EXPECT_EQ(count_lines("warning", h.vault.string() + " has gone; waiting for it to come back"), 1u);
  EXPECT_TRUE(s.vault.gone.load());
  EXPECT_EQ(run(*h.runtime, served_vault(s)), nullptr);
  EXPECT_EQ(s.vault.generation->load(), 1u);
  EXPECT_EQ(run(*h.runtime, wait_change_sender(s)), nullptr);
  EXPECT_EQ(s.vault.changed.borrow(), 1u);
  EXPECT_EQ(s.profiles.stars.copy().file, stars_file(h.dir.path / "cfg", h.vault));  // left for the reload
}

TEST(VaultWatch, AVaultThatComesBackIsReloadedWithEveryStore) {
  WatchedVaultHost h;
  auto& s = *h.state;
  fs::rename(h.vault, h.dir.path / "elsewhere");
  h.cycle();
  // While it was away a star file appeared for it (another run of the host, say).
  write_file(stars_file(h.dir.path / "cfg", h.vault), R"({"p1":[{"path":"a","name":"A","kind":"film"}]})");
  fs::rename(h.dir.path / "elsewhere", h.vault);
  clear_log();
  h.cycle();
  EXPECT_EQ(count_lines("info", h.vault.string() + " is back"), 1u);
  EXPECT_FALSE(s.vault.gone.load());
  auto served = run(*h.runtime, served_vault(s));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->generation, 2u);
  EXPECT_EQ(served->path, h.vault);
  auto watcher = run(*h.runtime, wait_change_sender(s));
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(s.vault.changed.borrow(), 2u);
  EXPECT_EQ(s.profiles.stars.copy().store.at("p1").size(), 1u);
  for (int i = 0; i < 200 && h.scans < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(h.scans.load(), 1);
  h.cycle();  // present and served: nothing
  EXPECT_EQ(s.vault.generation->load(), 2u);
}

TEST(VaultWatch, AnotherFolderUnderTheVaultsNameIsTheVaultGoneAndThenANewOneBack) {
  WatchedVaultHost h;
  auto& s = *h.state;
  fs::rename(h.vault, h.dir.path / "elsewhere");
  fs::create_directories(h.vault);
  // Jobs meanwhile refuse the stranger rather than serve it.
  auto served = run(*h.runtime, served_vault(s));
  ASSERT_TRUE(served);
  EXPECT_FALSE(Vault(served).connected());
  clear_log();
  h.cycle();
  EXPECT_EQ(count_lines("warning", h.vault.string() + " has gone; waiting for it to come back"), 1u);
  EXPECT_EQ(run(*h.runtime, served_vault(s)), nullptr);
  // On the same drive it is a folder put in its place: served as the vault from the next look.
  h.cycle();
  EXPECT_EQ(count_lines("info", h.vault.string() + " is back"), 1u);
  served = run(*h.runtime, served_vault(s));
  ASSERT_TRUE(served);
  EXPECT_TRUE(Vault(served).connected());
}

// The watch looks at the vault's folder through the host's seam, as every job does: a drive that
// cannot open the folder shows the vault gone.
TEST(VaultWatch, TheLookAtTheVaultsFolderGoesThroughTheSeam) {
  auto drive = std::make_shared<FaultyFiles>();
  WatchedVaultHost h(drive);
  ASSERT_FALSE(h.state->vault.gone.load());
  auto failing = drive->inject([&](FileStep step, std::string_view name) {
    return step == FileStep::Open && name == h.vault.native() ? EIO : 0;
  });
  clear_log();
  h.cycle();
  EXPECT_TRUE(h.state->vault.gone.load());
  EXPECT_EQ(count_lines("warning", h.vault.string() + " has gone; waiting for it to come back"), 1u);
}

TEST(VaultWatch, AnAbsentVaultOrAFileInItsPlaceStaysGoneSilently) {
  WatchedVaultHost h;
  auto& s = *h.state;
  fs::rename(h.vault, h.dir.path / "elsewhere");
  h.cycle();
  // The same path now names a link that loops: a folder test fails, so does the check.
  clear_log();
  h.cycle();
  EXPECT_TRUE(log_lines().empty());  // absent and gone: silent
  write_file(h.vault, "now a file");
  h.cycle();
  EXPECT_TRUE(s.vault.gone.load());  // a file counts as absent
  EXPECT_TRUE(log_lines().empty());
}

TEST(VaultWatch, ReloadPublishesResynchroniseOnTheNewWatcher) {
  WatchedVaultHost h;
  auto& s = *h.state;
  auto checked = check_vault_path(h.vault, "Vault", pellix::platform::system_files());
  ASSERT_TRUE(checked);
  // Two reloads at once (the watch and a vault choice) run one after the other.
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i)
    spawn(h.runtime->executor(), [&]() -> asio::awaitable<void> {
      co_await reload_vault(h.state, *checked);
      ++done;
    });
  while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s.vault.generation->load(), 2u);
  EXPECT_EQ(s.vault.changed.borrow(), 2u);

  auto watcher = run(*h.runtime, wait_change_sender(s));
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(wait_walked(*watcher));
  auto feed = subscribe_changes(*watcher);
  watcher.reset();
  run(*h.runtime, reload_vault(h.state, *checked));
  // The old watcher is released with the reload: its feeds end.
  auto old_feed = feed.try_recv();
  ASSERT_TRUE(old_feed);
  EXPECT_TRUE(std::holds_alternative<Received<Change>::Closed>(old_feed->value));
  // Changes published now reach the new watcher's feeds.
  auto newer = run(*h.runtime, wait_change_sender(s));
  ASSERT_NE(newer, nullptr);
  // A watcher's first walk ends in a resynchronise of its own: the feeds are taken after it.
  ASSERT_TRUE(wait_walked(*newer));
  auto new_feed = subscribe_changes(*newer);
  run(*h.runtime, publish_change(s, Change{Change::Kind::LibraryChanged, "Films", {}, {}}));
  auto got = new_feed.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Change>(got->value).kind, Change::Kind::LibraryChanged);
}

TEST(VaultChange, ASaveDuringTheChangeNeverWritesOneVaultsStoresIntoAnothersFile) {
  WatchedVaultHost h;
  auto& s = *h.state;
  const auto data = h.data();
  const auto other = h.other_vault();
  exchange_stars(s, "p1", std::vector<Star>{{"a", "A", "film"}});
  record_progress(s, Watched{"a.mkv", 0.5, 1, 2, 0}, std::nullopt, "dev");

  // The vault choice has stored the new path; the reload has not swapped the stores yet.
  s.config.lock()->vault_path = other;
  exchange_stars(s, "p2", std::vector<Star>{{"b", "B", "film"}});
  record_progress(s, Watched{"b.mkv", 0.5, 1, 2, 0}, std::nullopt, "dev");
  EXPECT_FALSE(fs::exists(stars_file(data, other)));
  EXPECT_FALSE(fs::exists(progress_path(data, other)));
  EXPECT_EQ(parse_stars(read_file(stars_file(data, h.vault)))->size(), 2u);
  EXPECT_EQ(parse_progress(read_file(progress_path(data, h.vault)))->devices.at("dev").size(), 2u);

  auto checked = check_vault_path(other, "Other", pellix::platform::system_files());
  ASSERT_TRUE(checked);
  run(*h.runtime, reload_vault(h.state, *checked));
  EXPECT_TRUE(exchange_stars(s, "p1", std::nullopt).empty());
  exchange_stars(s, "p3", std::vector<Star>{{"c", "C", "film"}});
  auto theirs = parse_stars(read_file(stars_file(data, other)));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), 1u);
  EXPECT_TRUE(theirs->contains("p3"));
  EXPECT_EQ(parse_stars(read_file(stars_file(data, h.vault)))->size(), 2u);
}

TEST(VaultChange, AReloadThatAChoiceOvertookLeavesTheChosenVaultWithItsOwnStores) {
  WatchedVaultHost h;
  auto& s = *h.state;
  const auto data = h.data();
  const auto other = h.other_vault();
  write_file(stars_file(data, other), R"({"p2":[{"path":"b","name":"B","kind":"film"}]})");
  // The watch checked the old vault, then a choice of another one ran before its reload did.
  auto late = check_vault_path(h.vault, "Vault", pellix::platform::system_files());
  ASSERT_TRUE(late);
  ASSERT_TRUE(run(*h.runtime, choose_vault(h.state, other.string(), "Other")));
  auto generation = s.vault.generation->load();
  run(*h.runtime, reload_vault(h.state, *late));

  auto served = run(*h.runtime, served_vault(s));
  ASSERT_TRUE(served);
  EXPECT_EQ(shown_path(Vault(served), ""), fs::canonical(other));
  EXPECT_EQ(served->path, other);
  EXPECT_EQ(s.vault.generation->load(), generation);
  EXPECT_EQ(s.profiles.stars.copy().file, stars_file(data, other));
  EXPECT_EQ(s.profiles.stars.copy().store.at("p2").size(), 1u);
  EXPECT_FALSE(fs::exists(stars_file(data, h.vault)));
}

namespace {

// A drive whose every read of a folder's entries waits until the test lets it go on: the watcher's
// walk of a tree of any size, held for as long as the test needs it.
struct HeldWalk {
  std::shared_ptr<FaultyFiles> drive = std::make_shared<FaultyFiles>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  std::unique_ptr<FaultyFiles::Injected> injected = drive->inject([this](FileStep step, std::string_view) {
    if (step != FileStep::ListRead) return 0;
    ++held;
    released.wait_for(std::chrono::seconds(60));
    return 0;
  });
  ~HeldWalk() { let_go(); }
  void let_go() {
    if (injected) release.set_value();
    injected.reset();
  }
};

// Until `done` holds, or `limit` has gone by.
template <class F>
bool within(F done, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// The walk of the vault's folders holds up neither the start nor a choice of the vault: both are done
// while it is still going, and what changed during it reaches the feeds as a resynchronise once it is
// done. (A whole disk can hold hundreds of thousands of folders; here the walk is held instead.)
TEST(VaultWatch, TheStartAndAChoiceOfTheVaultAreDoneWhileItsFoldersAreStillBeingWalked) {
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "a vault chosen" : "a vault at the start");
    Host h;
    HeldWalk walk;
    h.files = walk.drive;
    const auto vault = h.dir.path / "Media";
    fs::create_directories(vault / "Films");
    auto config = fresh_config();
    config.vault_path = vault;
    config.library_enabled = false;
    if (chosen) config.vault_path.reset();
    ASSERT_TRUE(write_config(config, h.config_path()).has_value());
    // On a thread of the test's own: a start or a choice held by the walk would hold the test too.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<HostRef>();
    std::thread([&h, config, state, done, vault, chosen] {
      auto started = start_host(config, h.config_path(), h.options());
      if (!started) return;
      *state = *started;
      if (chosen) (void)run(*h.runtime, choose_vault(*state, vault.string(), "Media"));
      done->store(true);
    }).detach();
    ASSERT_TRUE(within([&] { return done->load(); }, std::chrono::seconds(30))) << "the walk held it up";
    h.state = *state;
    auto watcher = run(*h.runtime, wait_change_sender(*h.state));
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(within([&] { return walk.held.load() > 0; }, std::chrono::seconds(30)));
    EXPECT_FALSE(watcher->progress().walked.load());
    auto feed = subscribe_changes(*watcher);
    write_file(vault / "Films" / "during.mkv", "x");
    walk.let_go();
    ASSERT_TRUE(wait_walked(*watcher));
    std::optional<Change> got;
    ASSERT_TRUE(within(
        [&] {
          while (auto r = feed.try_recv())
            if (auto* c = std::get_if<Change>(&r->value); c && *c == Change::resynchronise()) got = *c;
          return got.has_value();
        },
        std::chrono::seconds(30)));
    // Once walked, every folder tells its changes.
    write_file(vault / "Films" / "after.mkv", "y");
    std::vector<Change> after;
    ASSERT_TRUE(within(
        [&] {
          while (auto r = feed.try_recv())
            if (auto* c = std::get_if<Change>(&r->value)) after.push_back(*c);
          return std::find(after.begin(), after.end(), Change::created("Films/after.mkv")) != after.end();
        },
        std::chrono::seconds(30)));
    h.runtime->stop();
  }
}
