/*
 * Starts hosts under a temporary folder, with the vault absent, present, held back by a damaged
 * record or too large to watch, and checks what the state, the log and the configuration file then
 * hold. Files a start should find are planted in "cfg" before h.start, or before start_host where
 * a test needs the returned result or a second host. Coroutines go through run, which waits on the
 * host's runtime for their result. The saving tests compare the live state behind its locks with
 * the file parsed again from disk, because a change can sit in one without the other.
 */
#include <gtest/gtest.h>

#include "host_support.h"
#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/stars_store.h"
#include "pellix/host/server/host.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/host/vault/watch.h"
#include "pellix/platform/files.h"
#include "pellix/host/vault/vault.h"

#include <cstdlib>
#include <optional>
#include <thread>

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// paired_at takes the same time as last_seen, so a test has one age to think about. An empty id
// makes a device that can be let go for its age.
Device device(std::string hash, std::string id, std::int64_t last_seen) {
  Device d;
  d.token_hash = std::move(hash);
  d.name = "Phone";
  d.paired_at = last_seen;
  d.last_seen = last_seen;
  d.writable = true;
  d.device_id = std::move(id);
  return d;
}

}  // namespace

// Without a vault both the served vault and the change sender come back null instead of failing,
// so callers have to check for null before use.
TEST(StartHost, WithoutAVaultEveryStoreIsEmptyAndNothingIsServed) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  EXPECT_FALSE(s.vault.gone.load());
  EXPECT_FALSE(s.profiles.stars.copy().file);
  EXPECT_FALSE(s.profiles.progress.copy().file);
  EXPECT_EQ(run(*h.runtime, served_vault(s)), nullptr);
  EXPECT_EQ(run(*h.runtime, wait_change_sender(s)), nullptr);
  run(*h.runtime, publish_change(s, Change::resynchronise()));  // dropped, no error
  EXPECT_EQ(s.identity.fingerprint.size(), 64u);
  EXPECT_EQ(s.library.thumbnail_permits.available(), 2u);
  EXPECT_EQ(data_dir(s), h.dir.path / "cfg");
  for (const auto& l : log_lines()) EXPECT_NE(l.level, "warning") << l.text;
}

TEST(StartHost, AMissingVaultIsWaitedForAndItsStoresStillLoad) {
  Host h;
  auto config = fresh_config();
  auto vault = h.dir.path / "Removable";
  // The path is only named, never created, so the start finds nothing there.
  config.vault_path = vault;
  config.library_enabled = true;
  // A stars file of that vault from an earlier run.
  write_file(stars_file(h.dir.path / "cfg", vault), R"({"0123456789abcdef":[{"path":"a","name":"A","kind":"film"}]})");
  h.start(config);
  auto& s = *h.state;
  EXPECT_TRUE(s.vault.gone.load());
  EXPECT_EQ(run(*h.runtime, served_vault(s)), nullptr);
  // The place of the stars file follows from the data folder and the vault's path alone, so it can
  // be found and read while the vault is away.
  EXPECT_EQ(s.profiles.stars.copy().file, stars_file(h.dir.path / "cfg", vault));
  EXPECT_EQ(s.profiles.stars.copy().store.at("0123456789abcdef").size(), 1u);
  EXPECT_EQ(count_lines("warning", vault.string() + " is not available (" + vault.string() +
                                       " was not found); waiting for it to come back"),
            1u);
}

// A record of the served drive that cannot be read still says the vault was a drive of its own. With
// the drive away, the folder it leaves at the path (on the system's drive) is not served, at this start
// or the next; the damaged file is kept aside and the log says why. Choosing the folder again serves it.
TEST(StartHost, ADamagedDriveRecordKeepsTheFolderADriveLeavesFromBeingServed) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string why;
  };
  // The first record is 25 characters long and ends inside its string, hence column 25. The second
  // is 70,000 spaces, over the limit of 65,536, so it is refused for its length before its content
  // matters.
  const Case cases[] = {
      {"cut short", R"({"vault_path":"/media/fil)", "EOF while parsing a string at line 1 column 25"},
      {"longer than any record", std::string(70'000, ' '), "it is longer than the 65536 bytes such a record takes at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The checks below want exactly one line, so what the case before logged must be gone.
    clear_log();
    Host h;
    const auto cfg = h.dir.path / "cfg";
    const auto vault = h.dir.path / "Drive";
    fs::create_directories(vault);
    write_file(cfg / "vault-drive.json", c.bytes);
    auto config = fresh_config();
    config.vault_path = vault;
    config.library_enabled = false;
    h.start(config);
    auto& s = *h.state;
    EXPECT_EQ(run(*h.runtime, served_vault(s)), nullptr);
    EXPECT_TRUE(s.vault.gone.load());
    // One round of the watch is run by hand: a folder standing at the path must not be enough to
    // serve it.
    run(*h.runtime, vault_watch_cycle(s));
    EXPECT_EQ(run(*h.runtime, served_vault(s)), nullptr);
    EXPECT_EQ(count_lines("warning", (cfg / "vault-drive.json").string() + " could not be read (" + c.why +
                                         "), so it was moved to " + (cfg / "vault-drive.damaged").string() + "; " +
                                         vault.string() +
                                         " is served only while a drive is mounted there, until it is chosen again"),
              1u);
    EXPECT_EQ(read_file(cfg / "vault-drive.damaged"), c.bytes);

    // The next start reads what this one left: still not served, nothing more to tell.
    clear_log();
    // The configuration is read from disk again, as a new process would do. This second host lives
    // beside the first, which h.state still holds.
    auto again = start_host(*load_config(h.config_path(), "Host"), h.config_path(), h.options());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(run(*h.runtime, served_vault(**again)), nullptr);
    EXPECT_EQ(count_lines("warning", vault.string() + " is not the drive that was shared; waiting for it to come back"), 1u);

    // The choice is made on the first host, so its state s must begin to serve, and no
    // vault-drive.json may be left to hold the folder back later.
    ASSERT_TRUE(run(*h.runtime, choose_vault(h.state, vault.string(), "Drive")));
    EXPECT_NE(run(*h.runtime, served_vault(s)), nullptr);
    EXPECT_FALSE(fs::exists(cfg / "vault-drive.json"));
  }
}

TEST(StartHost, AServedVaultHasItsRootWatcherAndStorePath) {
  Host h;
  auto vault = h.dir.path / "Media";
  fs::create_directories(vault);
  auto config = fresh_config();
  config.vault_path = vault;
  config.library_enabled = false;
  // Library off: the index is not read, the collections are.
  Library lib;
  lib.revision = 5;
  // One item goes into the index file, so that an empty index after the start means it was not
  // read, not that there was nothing to read.
  lib.items.resize(1);
  lib.items[0].id = "f0123456789abcdef";
  write_file(library_index_path(h.dir.path / "cfg", vault), library_index_text(lib));
  Stored stored;
  stored.revision = 0;
  stored.collections.videos.push_back({"a.mkv", 1, 2, std::nullopt, std::nullopt});
  write_file(collections_path(h.dir.path / "cfg", vault), pellix::json::write(stored));
  h.start(config);
  auto& s = *h.state;
  auto served = run(*h.runtime, served_vault(s));
  ASSERT_TRUE(served);
  // The shown path is resolved through links, while served->path stays as the configuration
  // spelled it.
  EXPECT_EQ(shown_path(pellix::host::Vault(served), ""), fs::canonical(vault));
  EXPECT_EQ(served->path, vault);
  EXPECT_EQ(served->generation, 0u);
  EXPECT_NE(run(*h.runtime, wait_change_sender(s)), nullptr);
  EXPECT_TRUE(s.library.index.copy().items.empty());
  EXPECT_EQ(s.library.collections.copy().collections.videos.size(), 1u);
}

TEST(StartHost, LetsGoOfUnseenDevicesWithoutAnIdAndSaves) {
  Host h;
  auto now = h.clock.unix_seconds.load();
  auto config = fresh_config();
  // The limit is 2,592,000 seconds, 30 days, and counts only without an id. "a" is exactly that
  // old and goes, "b" is one second younger and stays, "d" at 40 days goes. "c" has an id and
  // stays after a year; "e", seen 1000 seconds in the future, stays too.
  config.devices = {device("a", "", now - 2'592'000), device("b", "", now - 2'591'999),
                    device("c", "0123456789abcdef", now - 365 * 86400), device("d", "", now - 40 * 86400),
                    device("e", "", now + 1000)};
  h.start(config);
  std::vector<std::string> kept;
  for (const auto& d : devices(*h.state)) kept.push_back(d.token_hash);
  EXPECT_EQ(kept, (std::vector<std::string>{"b", "c", "e"}));
  EXPECT_EQ(count_lines("info", "let go of 2 devices that never came back"), 1u);
  // Memory would look right even without a save, so the file itself is read.
  auto stored = parse_host_config(read_file(h.config_path()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->devices.size(), 3u);
}

TEST(StartHost, AFailedSaveAfterLettingDevicesGoFailsTheStart) {
  Host h;
  auto config = fresh_config();
  // A last_seen of 0 is far past the limit, so the start has a device to let go and therefore
  // something to save.
  config.devices = {device("a", "", 0)};
  // This write must come before the failure is set up, or it would be the one to fail.
  ASSERT_TRUE(write_config(config, h.config_path()).has_value());
  // The temporary file cannot be made.
  pellix::platform::InjectedReplaceFailure blocked(h.config_path(), pellix::platform::ReplaceStep::Create, EISDIR);
  auto started = start_host(config, h.config_path(), h.options());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), HostError::Kind::Io);
}

TEST(StartHost, ExpiredSignInsAreDroppedInMemoryOnly) {
  Host h;
  auto now = h.clock.unix_seconds.load();
  auto config = fresh_config();
  // Both sign-ins carry a last time 86,401 seconds ago, one second over a day. Apart from their
  // hashes they differ only in the flag before the times: false is dropped, true stays.
  config.profile_tokens = {{"t1", "p", "k", false, now - 90000, now - 86401},
                           {"t2", "p", "k", true, now - 90000, now - 86401}};
  h.start(config);
  auto before = read_file(h.config_path());
  // The list is copied under the lock, which ends with this statement.
  auto tokens = h.state->profiles.accounts.lock()->tokens;
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].token_hash, "t2");
  EXPECT_EQ(read_file(h.config_path()), before);
}

TEST(StartHost, ClearsLegacyProgressFiles) {
  Host h;
  for (auto name : {"progress-a.json", "progress-b.bak", "progress-c.txt", "other.json"})
    write_file(h.dir.path / "cfg" / name, "{}");
  h.start(fresh_config());
  // Two of the four planted files count as watch histories; progress-c.txt shares the prefix but
  // not the ending, and stays.
  EXPECT_EQ(count_lines("info", "cleared 2 watch histories from before profiles"), 1u);
  EXPECT_TRUE(fs::exists(h.dir.path / "cfg" / "progress-c.txt"));
  EXPECT_FALSE(fs::exists(h.dir.path / "cfg" / "progress-a.json"));
}

TEST(SaveConfig, ConcurrentSavesAlwaysLeaveTheLastSnapshot) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  std::atomic<int> done{0};
  std::atomic<int> next{0};
  for (int i = 0; i < 40; ++i) {
    // The coroutine refers to locals of the test, so the test may not return before done reaches
    // 40.
    spawn(h.runtime->executor(), [&]() -> asio::awaitable<void> {
      {
        // Taking the number under the lock makes names follow lock order: the last holder sets
        // "name 39". The braces release the lock before save_config.
        auto config = s.config.lock();
        config->host_name = "name " + std::to_string(next++);
      }
      // Saves overlap here, so one begun with an older name could finish last; it must not
      // overwrite a newer snapshot.
      EXPECT_TRUE(save_config(s).has_value());
      ++done;
      co_return;
    });
  }
  while (done < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Every save finished; the file is one whole snapshot and holds the last name set.
  auto stored = parse_host_config(read_file(h.config_path()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->host_name, host_name(s));
}

TEST(SaveConfig, AfterPairingTheDeviceIsWrittenAlthoughTheSettingsDidNotChange) {
  Host h;
  h.start(fresh_config());
  // The device goes straight into the registry and no setting changes, so a save that compared
  // settings alone would lose it.
  h.state->devices.registry.lock()->devices.push_back(device("x", "", 1));
  ASSERT_TRUE(save_config(*h.state).has_value());
  auto stored = parse_host_config(read_file(h.config_path()));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->devices.size(), 1u);
  EXPECT_EQ(stored->devices[0].token_hash, "x");
}

// A device's visit moves its last_seen in memory only, for up to an hour; the way out saves it, and
// saves nothing when nothing moved.
TEST(SaveConfig, WhatMovedWithoutASaveOfItsOwnIsSavedOnTheWayOut) {
  Host h;
  const auto then = h.clock.unix_seconds.load();
  auto config = fresh_config();
  // The registry holds the token's hash, while authenticate below is given the token itself.
  config.devices = {device(hash_token("phone-token"), "0123456789abcdef", then)};
  h.start(config);
  EXPECT_EQ(save_config_if_changed(*h.state).value(), false);
  h.clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(authenticate(*h.state, "phone-token"));
  // Ten seconds is well within the hour, so the visit has not reached the file yet.
  EXPECT_EQ(parse_host_config(read_file(h.config_path()))->devices.at(0).last_seen, then);
  EXPECT_EQ(save_config_if_changed(*h.state).value(), true);
  EXPECT_EQ(parse_host_config(read_file(h.config_path()))->devices.at(0).last_seen, then + 10);
  // The save just made is the new point of comparison, so there is nothing left to write.
  EXPECT_EQ(save_config_if_changed(*h.state).value(), false);
}

namespace {

using namespace std::chrono_literals;

// With the system's allowance of watches run out (a small one of the test's own,
// platform/tests/small_watch_allowance.sh), the host says once in its log how many folders are not
// watched and how to raise the allowance, the dashboard's vault card says so too, and a folder that
// arrives and finds no watch left is a resynchronise to every feed; the log still says it once.
TEST(StartHostOutOfWatches, TheLogSaysOnceHowManyFoldersAreNotWatchedAndTheCardShowsIt) {
  const char* allowance = std::getenv("PELLIX_WATCH_ALLOWANCE");
  if (!allowance) GTEST_SKIP() << "needs a small allowance of watches of its own";
  Host h;
  auto vault = h.dir.path / "Media";
  // Three times the allowance guarantees that watches run out, whatever its size.
  const int folders = 3 * std::atoi(allowance);
  // The folders are spread over five parents, f0 to f4. With an allowance of 100 that makes 300
  // leaves.
  for (int i = 0; i < folders; ++i) fs::create_directories(vault / ("f" + std::to_string(i % 5)) / std::to_string(i));
  auto config = fresh_config();
  config.vault_path = vault;
  config.library_enabled = false;
  clear_log();
  h.start(config);
  auto watcher = run(*h.runtime, wait_change_sender(*h.state));
  ASSERT_NE(watcher, nullptr);
  // The root, the five parents and the leaves, less those watched: for 300 leaves and 100 watches,
  // 306 - 100 = 206.
  const std::size_t unwatched = 1 + 5 + folders - watcher->progress().watched.load();
  auto told = [] {
    std::vector<std::string> lines;
    for (const auto& l : log_lines())
      if (l.text.find("fs.inotify.max_user_watches") != std::string::npos) lines.push_back(l.level + " " + l.text);
    return lines;
  };
  // Waits at most 3000 times 10 ms, about 30 seconds, for the line to appear.
  for (int i = 0; i < 3000 && told().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(told().size(), 1u);
  EXPECT_TRUE(told()[0].starts_with("warning " + std::to_string(unwatched) + " folders of " + vault.string() +
                                    " are not watched, so changes in them are found only by a rescan"))
      << told()[0];
  auto card = run(*h.runtime, dashboard::status_json(h.state, true, std::nullopt));
  EXPECT_NE(card.find(R"("unwatchedFolders":)" + std::to_string(unwatched) + "}"), std::string::npos) << card;

  // The feed must exist before the folder is made, or the change could pass unheard.
  auto feed = subscribe_changes(*watcher);
  fs::create_directory(vault / "later");
  std::optional<Change> got;
  for (int i = 0; i < 3000 && !got; ++i) {
    // Anything in the feed that is not a Change is passed over; the first Change ends the wait and
    // must be the resynchronise.
    if (auto r = feed.try_recv(); r && std::holds_alternative<Change>(r->value)) got = std::get<Change>(r->value);
    else std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, Change::resynchronise());
  EXPECT_EQ(told().size(), 1u);
}

}  // namespace
