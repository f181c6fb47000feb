/*
 * Checks what the views, status counts, saves, setters and scans of a host do to its shared state
 * and to the files on disk. The tests that use a Host start it from a fresh config, put values
 * straight into the locked index, collections or clock, call a function and read back its answer
 * or the stored file. A lock taken as a temporary is given back at the end of its statement, so
 * the next call can take it again. The scan tests work across threads: they request a scan, wait
 * with a time limit and then look at counters, flags or a reported failure.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host_support.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/setters.h"
#include "pellix/host/media/art.h"
#include "pellix/host/media/library.h"
#include "pellix/host/media/scan.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The id is the same for each item; what varies is what library_status counts by, namely kind,
// confidence and art.
LibraryItem setter_item(ItemKind kind, std::uint8_t confidence, bool art) {
  LibraryItem i;
  i.id = "f0123456789abcdef";
  i.kind = kind;
  i.confidence = confidence;
  i.hasArt = art;
  return i;
}

}  // namespace

// The caller names the revision it already holds. The view leaves the list out when that equals
// the current one and sends it otherwise: against revision 42, a caller at 42 gets no items and a
// caller at 41 gets the one film.
TEST(LibraryAccess, ViewsByRevision) {
  Host h;
  auto config = fresh_config();
  config.library_enabled = true;
  h.start(config);
  auto& s = *h.state;
  auto v = library_view(s, 0);
  EXPECT_EQ(v.revision, 0u);
  ASSERT_TRUE(v.items);  // never changed: always sent, empty or not
  s.library.index.lock()->revision = 42;
  s.library.index.lock()->items = {setter_item(ItemKind::Film, 90, false)};
  EXPECT_FALSE(library_view(s, 42).items);
  EXPECT_EQ(library_view(s, 41).items->size(), 1u);
  s.config.lock()->library_enabled = false;
  // Revision 0 differs from 42, so the items would be due. The switched-off library withholds them
  // all the same.
  auto off = library_view(s, 0);
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.items);

  // Collections have a revision of their own and are still sent here, while the library is
  // switched off.
  s.library.collections.lock()->revision = 7;
  EXPECT_FALSE(collections_view(s, 7).collections);
  EXPECT_TRUE(collections_view(s, 6).collections);
}

TEST(LibraryAccess, StatusCounts) {
  Host h;
  auto config = fresh_config();
  // A key made of blanks counts as no key, so hasKey ends false while posters stays as configured.
  config.tmdb_key = "   ";
  config.posters = true;
  h.start(config);
  auto& s = *h.state;
  // The line between uncertain and certain runs between 69 and 70: of the confidences 69, 70 and
  // 100, the first alone is counted as uncertain. Art is counted across both kinds, here one film
  // and the series.
  s.library.index.lock()->items = {setter_item(ItemKind::Film, 69, true), setter_item(ItemKind::Film, 70, false),
                             setter_item(ItemKind::Series, 100, true)};
  s.library.index.lock()->scanned_at = 123;
  s.library.collections.lock()->collections.music.resize(4);
  auto st = library_status(s);
  EXPECT_EQ(st.films, 2u);
  EXPECT_EQ(st.series, 1u);
  EXPECT_EQ(st.uncertain, 1u);
  EXPECT_EQ(st.withArt, 2u);
  EXPECT_EQ(st.music, 4u);
  EXPECT_EQ(st.scannedAt, 123);
  EXPECT_TRUE(st.posters);
  EXPECT_FALSE(st.hasKey);
}

// A save may carry the vault and the generation its work began with. If the generation has moved
// on since, the save is dropped, which keeps the result of old work from being written after a
// change.
TEST(LibraryAccess, SavesFollowTheVaultAndTheGeneration) {
  Host h;
  auto config = fresh_config();
  config.library_enabled = true;
  h.start(config);
  auto& s = *h.state;
  clear_log();  // what earlier tests of this process logged is not this one's
  store_collections(s);  // no vault: nothing, no log
  EXPECT_FALSE(library_index_file(s));
  for (const auto& l : log_lines()) EXPECT_NE(l.level, "warning");

  auto vault = h.dir.path / "V";
  s.library.collections.lock()->revision = 9;
  store_collections(s, vault, 5);  // began at another generation: nothing written
  EXPECT_FALSE(fs::exists(collections_path(data_dir(s), vault)));
  // The fresh host stands at generation 0, so this save goes through where the one with 5 did not.
  store_collections(s, vault, 0);
  EXPECT_EQ(parse_collections_store(read_file(collections_path(data_dir(s), vault)))->revision, 9u);
  *s.library.index.lock() = Library{3, {}, 4};
  store_library_index(s, vault, s.vault.generation->load());
  EXPECT_EQ(parse_library_index(read_file(library_index_file_for(s, vault)))->revision, 3u);

  s.config.lock()->library_enabled = false;  // off: the index is not written again
  // Memory now holds revision 4 and the file 3, so a write that should have been skipped would
  // show in the number read back.
  s.library.index.lock()->revision = 4;
  store_library_index(s, vault, s.vault.generation->load());
  EXPECT_EQ(parse_library_index(read_file(library_index_file_for(s, vault)))->revision, 3u);
}

// Each round lets a save on a second thread race with switching the library off. If the save comes
// first, the switch has to remove the file it wrote; if the switch comes first, the save has to
// notice and write nothing. Repeating the race gives both orders a chance to occur.
TEST(LibrarySwitch, SwitchedOffWhileAScanSavesItsIndexLeavesNoIndexBehind) {
  Host h;
  auto vault = h.dir.path / "V";
  fs::create_directories(vault);
  auto config = fresh_config();
  config.vault_path = vault;
  config.library_enabled = true;
  h.start(config);
  auto& s = *h.state;
  auto index = library_index_file_for(s, vault);
  const auto generation = s.vault.generation->load();
  // The save and the switch race for the saver; whichever comes first, no file is left.
  for (int round = 0; round < 100; ++round) {
    // The round before left the library off and its index empty, so both are set up again.
    s.config.lock()->library_enabled = true;
    s.library.index.lock()->items = {setter_item(ItemKind::Film, 90, false)};
    std::thread scan([&] { store_library_index(s, vault, generation); });
    ASSERT_TRUE(set_library_enabled(s, false));
    // The file is looked for after the join, so that a save finishing later than the switch is
    // caught too.
    scan.join();
    ASSERT_FALSE(fs::exists(index)) << "round " << round;
    ASSERT_TRUE(s.library.index.lock()->items.empty());
  }
}

// The collections in memory belong to First until the stores of Second are loaded. Going by the
// path in the config would put First's list, revision 9, into Second's file, so a save without a
// named vault must go by the vault whose stores are loaded.
TEST(LibraryAccess, CollectionsSavedDuringAVaultChangeGoToTheirOwnVaultsFile) {
  Host h;
  auto first = h.dir.path / "First";
  auto second = h.dir.path / "Second";
  fs::create_directories(first);
  fs::create_directories(second);
  auto config = fresh_config();
  config.vault_path = first;
  h.start(config);
  auto& s = *h.state;
  s.library.collections.lock()->revision = 9;
  // A vault choice names the next vault first and loads its stores afterwards.
  s.config.lock()->vault_path = second;
  store_collections(s);
  EXPECT_FALSE(fs::exists(collections_path(data_dir(s), second)));
  EXPECT_EQ(parse_collections_store(read_file(collections_path(data_dir(s), first)))->revision, 9u);
}

TEST(LibraryAccess, AFolderWhereAPosterBelongsIsNoPoster) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  // This makes the poster's own path a folder, so a check for mere existence would take it for a
  // picture.
  fs::create_directories(media::art_path(data_dir(s), "f1"));
  EXPECT_FALSE(read_library_art(s, "f1"));
}

TEST(LibraryAccess, PostersOnlyForPlainIds) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  write_file(data_dir(s) / "art" / "f1.jpg", "JPEG");
  EXPECT_EQ(read_library_art(s, "f1"), "JPEG");
  // An id becomes part of a file name, so separators, dots, dashes, blanks and letters outside
  // ASCII are refused, as are an empty id and one of 65 characters.
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "f-1", "..", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(read_library_art(s, bad)) << bad;
  // There is no file for this id, so the answer is empty even if a length of 64 is accepted.
  EXPECT_FALSE(read_library_art(s, std::string(64, 'a')));
}

// A name is trimmed at both ends and cut to 64 characters before it is stored, so 70 letters
// become 64. One that is blank after trimming is refused and leaves both the name and its file as
// they were.
TEST(Setters, HostNameTable) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  // The literal with the control character is split in two because a hex escape takes in all hex
  // digits that follow. Written in one piece, the b would join the escape and give the single
  // character 0x1B.
  struct Case {
    std::string in;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Living room  ", "Living room"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {"a\x01" "b", "a\x01" "b"},  // control characters stay in a host name
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one host, so the refused name is compared with what the case before it
    // stored.
    auto before = host_name(s);
    auto r = set_host_name(s, c.in);
    if (c.stored) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(host_name(s), *c.stored);
      EXPECT_EQ(parse_host_config(read_file(h.config_path()))->host_name, *c.stored);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "a host needs a name");
      EXPECT_EQ(host_name(s), before);
    }
  }
}

TEST(Setters, ConversionSwitchAndLimit) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  ASSERT_TRUE(set_conversion(s, false).has_value());
  EXPECT_FALSE(s.converter.enabled.load());
  EXPECT_FALSE(parse_host_config(read_file(h.config_path()))->convert_enabled);

  // Here in is the number asked for, stored is what the config file and byHand show, and limit is
  // what applies. Asking for 20 stores 12, the highest number kept. Zero is a choice of its own
  // and not the same as none; with no choice and nothing measured, the limit is 1.
  struct Case {
    std::optional<std::uint32_t> in;
    std::optional<std::uint32_t> stored;
    std::uint32_t limit;
  } cases[] = {{20, 12, 12}, {0, 0, 0}, {3, 3, 3}, {std::nullopt, std::nullopt, 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(set_conversion_at_once(s, c.in).has_value());
    EXPECT_EQ(parse_host_config(read_file(h.config_path()))->convert_at_once, c.stored);
    auto st = conversion_status(s);
    EXPECT_EQ(st.byHand, c.stored);
    EXPECT_EQ(st.limit, c.limit);
  }
  *s.converter.measured.lock() = Measured{"the processor", 4, 1.5, 1, 2};
  // The last case cleared the choice by hand, so the measured 4 takes over as the limit.
  EXPECT_EQ(conversion_status(s).limit, 4u);
  auto st = conversion_status(s);
  EXPECT_FALSE(st.detected);
  EXPECT_FALSE(st.available);
  EXPECT_FALSE(st.enabled);
  s.converter.finish_setup({std::filesystem::path("/usr/bin/ffmpeg"), {Route{}}});
  // Available tells that setup found a program and a route. It turns true although conversion
  // itself was switched off at the top of the test.
  EXPECT_TRUE(conversion_status(s).available);
}

// The startup entry lies under XDG_CONFIG_HOME. Pointing that at a plain file makes the write fail
// with ENOTDIR, and the setting must then stay off, so the entry has to succeed before the config
// is changed.
TEST(Setters, StartWithTheSessionFailingChangesNothing) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because a later setenv may invalidate the pointer that getenv gave. The
  // pointer is still used at the end to tell a variable that was unset from one that was empty.
  std::string saved = old ? old : "";
  write_file(h.dir.path / "blocked", "");
  ::setenv("XDG_CONFIG_HOME", (h.dir.path / "blocked").c_str(), 1);
  auto r = set_start_with_windows(s, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "io: could not open the startup list (" + std::to_string(ENOTDIR) + ")");
  EXPECT_FALSE(s.config.lock()->start_with_windows);
  ::setenv("XDG_CONFIG_HOME", (h.dir.path / "home").c_str(), 1);
  ASSERT_TRUE(set_start_with_windows(s, true).has_value());
  EXPECT_TRUE(parse_host_config(read_file(h.config_path()))->start_with_windows);
  ASSERT_TRUE(set_start_with_windows(s, false).has_value());
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

// A request made during a scan is remembered as a flag and not queued. Five requests during the
// first pass therefore lead to one more pass, two in all.
TEST(Scans, ManyRequestsDuringAScanGiveExactlyOneMore) {
  Host h;
  std::atomic<int> scans{0};
  std::promise<void> release_first;
  auto first_done = release_first.get_future().share();
  auto config = fresh_config();
  ASSERT_TRUE(write_config(config, h.config_path()).has_value());
  auto o = h.options();
  o.scan_pass = [&](HostRef) -> asio::awaitable<void> {
    // The first pass blocks here until the promise is set, which keeps it running while the five
    // requests come in.
    if (scans++ == 0) first_done.wait();  // the first scan runs until released
    co_return;
  };
  auto started = start_host(config, h.config_path(), std::move(o));
  ASSERT_TRUE(started);
  h.state = *started;
  request_scan(h.state);
  // Waits up to 100 ms for the first pass to begin, so that the requests below meet a running scan
  // and do not merge with the one that started it.
  for (int i = 0; i < 50 && scans == 0; ++i) std::this_thread::sleep_for(2ms);
  for (int i = 0; i < 5; ++i) request_scan(h.state);
  release_first.set_value();
  for (int i = 0; i < 500 && (scans < 2 || h.state->library.scanning.load()); ++i) std::this_thread::sleep_for(2ms);
  // A surplus third pass would begin soon after the second, and this pause gives it time to show
  // in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scans.load(), 2);
  EXPECT_FALSE(h.state->library.scanning.load());
  EXPECT_FALSE(h.state->library.scan_again.load());
}

// The wait is ten times the length of the last scan, counted from the moment in the clock's first
// field, and at most 15 minutes. A scan of 12 s asks for 120 s, of which 100 have passed, leaving
// 20. One of 2 min would ask for 1200 s and is held to 900. One of 200 ms asks for 2 s, which 3 s
// have more than covered, so the result is zero and not negative.
TEST(Scans, ThrottleAllowsTenTimesTheLastScanUpTo15Minutes) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  EXPECT_EQ(scan_wait_remaining(s), 0ns);
  auto now = s.monotonic_now();
  *s.library.scan_clock.lock() = ScanClock{now - 100s, 12s};
  EXPECT_EQ(scan_wait_remaining(s), 20s);
  *s.library.scan_clock.lock() = ScanClock{now, 2min};
  EXPECT_EQ(scan_wait_remaining(s), 900s);
  *s.library.scan_clock.lock() = ScanClock{now - 3s, 200ms};
  EXPECT_EQ(scan_wait_remaining(s), 0ns);
}

// The whole text is compared, so the order of the keys, their spelling and the fields left out are
// all fixed by these strings.
TEST(DashboardRecords, WrittenWithTheirKeysInOrder) {
  ProfileSummary s{"p1", "Anna", 2, true, 10, 20, {{"TV", false, 30}}};
  EXPECT_EQ(pellix::json::write(s),
            R"({"id":"p1","name":"Anna","color":2,"hasPin":true,"createdAt":10,"lastUsed":20,)"
            R"("devices":[{"name":"TV","remembered":false,"lastUsed":30}]})");
  EXPECT_EQ(pellix::json::write(ProfileView{"p1", "Anna", 2, false, 5}),
            R"({"id":"p1","name":"Anna","color":2,"hasPin":false,"lastUsed":5})");
  ConversionStatus c;
  // Of this entry just the device, the file and the start time are written; the leading 1, "hash"
  // and the null pointer stay inside the host.
  c.active.push_back({1, "Phone", "a.mkv", "hash", 99, nullptr});
  EXPECT_EQ(pellix::json::write(c), R"({"enabled":false,"available":false,"detected":false,"measured":null,)"
                                    R"("measuring":false,"byHand":null,"limit":1,"active":[{"device":"Phone","file":"a.mkv","since":99}]})");
  EXPECT_EQ(pellix::json::write(LibraryStatus{}),
            R"({"enabled":false,"scanning":false,"films":0,"series":0,"uncertain":0,"withArt":0,"posters":false,)"
            R"("hasKey":false,"scannedAt":0,"videos":0,"music":0,"photos":0})");
}

// An exception that passes a held lock leaves that lock broken for later takers. The scan's
// blocking job then fails on it, and the failure must reach the task failure handler with the
// lock's name and not vanish with the job.
TEST(Scans, AScanWhoseBlockingJobMeetsABrokenLockEndsWithTheLocksName) {
  Host h;
  std::promise<std::string> reported;
  std::atomic<bool> told{false};
  set_task_failure_handler([&](std::string_view m) {
    // A promise accepts one value and throws on a second, so the exchange lets the first report
    // through and drops later ones.
    if (!told.exchange(true)) reported.set_value(std::string(m));
  });
  // The real pass over a real vault, which takes the library lock to file what it found.
  auto config = fresh_config();
  config.vault_path = h.dir.path / "V";
  config.library_enabled = true;
  fs::create_directories(*config.vault_path / "Films");
  write_file(*config.vault_path / "Films" / "Heat.1995.mkv", "x");
  ASSERT_TRUE(write_config(config, h.config_path()).has_value());
  auto o = h.options();
  auto started = start_host(config, h.config_path(), std::move(o));
  ASSERT_TRUE(started);
  h.state = *started;
  try {
    // The guard must still be alive when the exception is thrown, since its destruction during
    // unwinding is what breaks the lock.
    auto library = h.state->library.index.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  request_scan(h.state);
  auto message = reported.get_future();
  // The limit turns a failure that is never reported into a failed test instead of a hang.
  ASSERT_EQ(message.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(message.get(), "library lock");
  // The handler refers to locals of this test, so it has to be taken out before they are
  // destroyed.
  set_task_failure_handler(nullptr);
}
