// The library scan task, the arrivals task and the measuring of picture sizes, run as the host runs
// them on a real vault in a temporary folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "host_support.h"
#include "outside_video.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/library.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/vault/watch.h"
#include "pellix/testing/ffmpeg.h"
#include "pellix/testing/vaults.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::media;
using namespace pellix::host::testing;
using pellix::testing::ffmpeg;
using pellix::testing::library_video_bytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A scan clock set by a pass other than the one that gave `b`.
bool differs(const std::optional<ScanClock>& a, const std::optional<ScanClock>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && (a->ended != b->ended || a->took != b->took);
}

struct ScanHost : Host {
  fs::path vault = dir.path / "Drive" / "Media";

  explicit ScanHost(bool library = true, bool fill = true) {
    fs::create_directories(vault);
    if (fill) {
      sparse_file(vault / "Films" / "Heat.1995.1080p.mkv", library_video_bytes);
      sparse_file(vault / "Shows" / "Dark.S01E01.mkv", library_video_bytes);
      sparse_file(vault / "Shows" / "Dark.S01E02.mkv", library_video_bytes);
      write_file(vault / "Music" / "song.mp3", "id3");
      write_file(vault / "Small.Film.2001.mkv", "tiny");  // a video, too small for the library
      fs::create_directories(vault / "Photos");
    }
    auto config = fresh_config();
    config.vault_path = vault;
    config.library_enabled = library;
    start(config);
  }

  std::optional<ScanClock> clock_of_last_scan() { return state->library.scan_clock.copy(); }
  void scan_and_wait() {
    clock.advance(1s);  // each pass ends at a time of its own
    auto before = clock_of_last_scan();
    request_scan(state);
    ASSERT_TRUE(eventually([&] { return !state->library.scanning.load() && differs(clock_of_last_scan(), before); }));
  }
  Collections collections() { return state->library.collections.lock()->collections; }
  std::vector<LibraryItem> items() { return state->library.index.lock()->items; }
  static bool has(const std::vector<MediaFile>& list, std::string_view path) {
    return std::any_of(list.begin(), list.end(), [&](const MediaFile& f) { return f.path == path; });
  }
  fs::path library_file() { return library_index_path(dir.path / "cfg", vault); }
  fs::path collections_file() { return collections_path(dir.path / "cfg", vault); }
};

// Everything sent on the vault's change feed from now on.
struct FeedListener {
  std::shared_ptr<WatchHandle> watcher;
  std::optional<Broadcast<Change>::Receiver> rx;
  explicit FeedListener(ScanHost& h) : watcher(run(*h.runtime, wait_change_sender(*h.state))) {
    if (watcher) rx.emplace(subscribe_changes(*watcher));
  }
  std::size_t notices = 0;
  // How many "library_changed" came so far.
  std::size_t library_notices() {
    while (auto got = rx->try_recv())
      if (auto* c = std::get_if<Change>(&got->value); c && c->kind == Change::Kind::LibraryChanged) ++notices;
    return notices;
  }
};

}  // namespace

TEST(ScanTask, APassBuildsTheLibraryCollectionsAndSubtitlesAndSavesThem) {
  ScanHost h;
  write_file(h.vault / "Films" / "Heat.1995.1080p.en.srt", "1");
  auto leftover = h.vault / "Films" / ".pellix-0123.part";
  write_file(leftover, "half");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
  FeedListener feed(h);
  ASSERT_TRUE(feed.rx);
  clear_log();

  h.scan_and_wait();
  auto items = h.items();
  ASSERT_EQ(items.size(), 2u);
  auto film = std::find_if(items.begin(), items.end(), [](const LibraryItem& i) { return i.kind == ItemKind::Film; });
  ASSERT_NE(film, items.end());
  EXPECT_EQ(film->title, "Heat");
  ASSERT_EQ(film->subtitles.size(), 1u);
  ASSERT_TRUE(film->resolution);  // from the name until it is measured
  EXPECT_EQ(film->resolution->height, 1080u);
  auto collections = h.collections();
  EXPECT_EQ(collections.videos.size(), 4u);
  EXPECT_TRUE(ScanHost::has(collections.music, "Music/song.mp3"));
  EXPECT_EQ(h.state->library.subtitles.copy()->paths.size(), 1u);
  EXPECT_EQ(h.state->library.index.lock()->scanned_at, h.clock.unix_seconds.load());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(count_lines("info", "removed 1 partial uploads nobody came back for"), 1u);
  EXPECT_TRUE(fs::exists(h.library_file()));
  EXPECT_TRUE(fs::exists(h.collections_file()));
  EXPECT_TRUE(eventually([&] { return feed.library_notices() == 1u; }));

  // Nothing changed: the index is written again for its new scan time, the collections are not,
  // and the devices hear nothing.
  auto revision = h.state->library.index.lock()->revision;
  fs::remove(h.library_file());
  fs::remove(h.collections_file());
  h.clock.advance(1h);
  h.scan_and_wait();
  EXPECT_EQ(h.state->library.index.lock()->revision, revision);
  EXPECT_EQ(h.state->library.index.lock()->scanned_at, h.clock.unix_seconds.load());
  EXPECT_TRUE(fs::exists(h.library_file()));
  EXPECT_FALSE(fs::exists(h.collections_file()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(feed.library_notices(), 1u);
}

TEST(ScanTask, SharingStartScansTheVaultAndAFileCopiedInArrivesAfterTheQuietTime) {
  TempDir drive;
  auto vault = drive.path / "Media";
  sparse_file(vault / "Films" / "Heat.1995.1080p.mkv", library_video_bytes);
  fs::create_directories(vault / "Photos");
  auto config = fresh_config();
  config.vault_path = vault;
  config.library_enabled = true;
  SharingHost sharing(config);
  auto& state = sharing.state();
  ASSERT_TRUE(eventually([&] { return state.library.index.lock()->items.size() == 1u && !state.library.scanning.load(); }));

  // The real folder watcher sees the copy; the arrivals task files it once the vault is quiet.
  write_file(vault / "Photos" / "beach.jpg", "jpeg");
  EXPECT_TRUE(eventually([&] { return ScanHost::has(state.library.collections.lock()->collections.photos, "Photos/beach.jpg"); }));
}

TEST(ScanTask, WithTheLibraryOffOnlyTheCollectionsAreBuilt) {
  ScanHost h(false);
  h.scan_and_wait();
  EXPECT_TRUE(h.items().empty());
  EXPECT_EQ(h.state->library.index.lock()->scanned_at, 0);
  EXPECT_EQ(h.collections().videos.size(), 4u);
  EXPECT_FALSE(fs::exists(h.library_file()));
  EXPECT_FALSE(h.state->library.sizing.load());
}

TEST(ScanTask, NoVaultEndsThePassAtOnce) {
  Host h;
  h.start(fresh_config());
  request_scan(h.state);
  ASSERT_TRUE(eventually([&] { return !h.state->library.scanning.load(); }));
  EXPECT_FALSE(h.state->library.scan_clock.copy());
}

TEST(ScanTask, AVaultGoneAfterTheWalkFailsThePass) {
  ScanHost h;
  clear_log();
  {
    // Held, the arrivals lock keeps the pass at its start while the drive goes.
    auto hold = h.state->library.arrivals.lock();
    request_scan(h.state);
    std::this_thread::sleep_for(20ms);
    fs::rename(h.vault, h.dir.path / "Unplugged");
  }
  // The failure is logged once the pass is over.
  EXPECT_TRUE(eventually(
      [&] { return count_lines("warning", "the library scan failed: the drive went away during the scan") == 1u; }));
  EXPECT_FALSE(h.state->library.scanning.load());
  EXPECT_TRUE(h.items().empty());
}

TEST(ScanTask, RequestsDuringAPassGiveOneMoreAfterTheThrottle) {
  ScanHost h;
  {
    // Held, the collections lock keeps the pass just before it builds the collections.
    auto hold = h.state->library.collections.lock();
    request_scan(h.state);
    std::this_thread::sleep_for(50ms);
    // The pass runs ten seconds by the host's clock: the next may start 100 s after it ends.
    h.clock.advance(10s);
    for (int i = 0; i < 3; ++i) request_scan(h.state);
  }
  ASSERT_TRUE(eventually([&] { return h.state->library.scan_clock.copy().has_value(); }));
  EXPECT_EQ(h.state->library.scan_clock.copy()->took, 10s);
  EXPECT_TRUE(eventually([&] { return !h.state->library.scan_again.load(); }));  // the one more is waiting

  write_file(h.vault / "Photos" / "new.jpg", "not really");
  h.clock.advance(99s);
  std::this_thread::sleep_for(500ms);

  EXPECT_FALSE(ScanHost::has(h.collections().photos, "Photos/new.jpg"));  // still held off

  h.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return ScanHost::has(h.collections().photos, "Photos/new.jpg"); }));
  ASSERT_TRUE(eventually([&] { return !h.state->library.scanning.load(); }));
  EXPECT_FALSE(h.state->library.scan_again.load());
}

TEST(ScanTask, AVaultChosenDuringAPassCommitsNothingOfTheOldOne) {
  ScanHost h;
  {
    auto hold = h.state->library.arrivals.lock();
    request_scan(h.state);
    std::this_thread::sleep_for(20ms);
    h.state->vault.generation->fetch_add(1);  // what a vault choice does first
  }
  ASSERT_TRUE(eventually([&] { return !h.state->library.scanning.load(); }));
  EXPECT_TRUE(h.items().empty());
  EXPECT_TRUE(h.collections().videos.empty());
  EXPECT_FALSE(h.state->library.scan_clock.copy());
  EXPECT_FALSE(fs::exists(h.library_file()));
}

// ---- Arrivals between scans ----

namespace {

// The arrivals task on a scanned vault, with a short quiet time. The changes the folder watcher
// reports are sent on its feed by the test, each right after the file itself changed.
struct ArrivalsHost : ScanHost {
  std::shared_ptr<WatchHandle> watcher;
  explicit ArrivalsHost(bool library = true) : ScanHost(library) {
    scan_and_wait();
    watcher = run(*runtime, wait_change_sender(*state));
    EXPECT_TRUE(watcher);
    spawn(asio::make_strand(state->executor), arrivals_task(state, 150ms));
    EXPECT_TRUE(eventually([&] { return watcher->changes().receiver_count() >= 1; }));
  }
  void changed(Change::Kind kind, std::string path) { notify_change(*watcher, Change{kind, std::move(path), {}, {}}); }
};

}  // namespace

TEST(ArrivalsTask, CopiedFilesEnterTheCollectionsAndTheLibraryWithoutAScan) {
  ArrivalsHost h;
  auto scanned = h.clock_of_last_scan();
  clear_log();
  write_file(h.vault / "Photos" / "beach.jpg", "jpeg");
  h.changed(Change::Kind::Created, "Photos/beach.jpg");
  sparse_file(h.vault / "Films" / "Alien.1979.mkv", library_video_bytes);
  h.changed(Change::Kind::Created, "Films/Alien.1979.mkv");
  h.changed(Change::Kind::Modified, "Films/Alien.1979.mkv");
  ASSERT_TRUE(eventually([&] {
    return ScanHost::has(h.collections().photos, "Photos/beach.jpg") && h.items().size() == 3u;
  }));
  EXPECT_EQ(h.collections().recent.front().path.substr(0, 6), "Films/");
  EXPECT_TRUE(eventually([&] { return count_lines("info", "filed new arrivals without a scan") == 1u; }));
  EXPECT_FALSE(differs(h.clock_of_last_scan(), scanned));  // no scan ran
}

TEST(ArrivalsTask, ARemovedPhotoLeavesAndARemovedVideoAsksForAScan) {
  ArrivalsHost h;
  write_file(h.vault / "Photos" / "a.jpg", "jpeg");
  h.changed(Change::Kind::Created, "Photos/a.jpg");
  ASSERT_TRUE(eventually([&] { return ScanHost::has(h.collections().photos, "Photos/a.jpg"); }));
  auto scanned = h.clock_of_last_scan();

  fs::remove(h.vault / "Photos" / "a.jpg");
  h.changed(Change::Kind::Removed, "Photos/a.jpg");
  ASSERT_TRUE(eventually([&] { return !ScanHost::has(h.collections().photos, "Photos/a.jpg"); }));
  EXPECT_FALSE(differs(h.clock_of_last_scan(), scanned));

  h.clock.advance(1h);  // past the throttle
  fs::remove(h.vault / "Films" / "Heat.1995.1080p.mkv");
  h.changed(Change::Kind::Removed, "Films/Heat.1995.1080p.mkv");
  // Only a scan shrinks the library.
  EXPECT_TRUE(eventually([&] { return h.items().size() == 1u && differs(h.clock_of_last_scan(), scanned); }));
}

TEST(ArrivalsTask, WithTheLibraryOffArrivalsOnlyReachTheCollections) {
  ArrivalsHost h(false);
  sparse_file(h.vault / "Films" / "Alien.1979.mkv", library_video_bytes);
  h.changed(Change::Kind::Created, "Films/Alien.1979.mkv");
  ASSERT_TRUE(eventually([&] { return ScanHost::has(h.collections().videos, "Films/Alien.1979.mkv"); }));
  EXPECT_TRUE(h.items().empty());
  EXPECT_TRUE(h.state->library.arrivals.lock()->empty());
}

// ---- Picture sizes ----

namespace {

class PictureSizesTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(open_mpv(), nullptr) << "libmpv is not installed"; }

  // A short real video, padded with zeros past the library's size limit.
  static void real_video(const fs::path& p, const char* size) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size={}:rate=5:duration=1 -pix_fmt yuv420p {}", size,
                                   p.string())));
    fs::resize_file(p, library_video_bytes);
  }
};

}  // namespace

TEST_F(PictureSizesTest, LibraryVideosAreMeasuredOnceAndTheSizesStored) {
  ScanHost h(true, false);
  real_video(h.vault / "Films" / "Heat.1995.mkv", "320x240");
  sparse_file(h.vault / "Films" / "Alien.1979.mkv", library_video_bytes);  // no picture in it
  clear_log();
  h.scan_and_wait();
  ASSERT_TRUE(eventually([&] { return !h.state->library.sizing.load() && h.state->library.picture_sizes.lock()->size() == 2u; }));
  EXPECT_EQ(count_lines("info", "measuring 2 videos for their picture size"), 1u);

  auto items = h.items();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    if (item.title == "Heat") {
      EXPECT_EQ(item.resolution, (Resolution{320, 240}));
    } else {
      EXPECT_EQ(item.resolution, std::nullopt);
    }
  }
  auto stored = load_picture_sizes(resolutions_path(h.dir.path / "cfg", h.vault));
  EXPECT_EQ(stored, h.state->library.picture_sizes.copy());
  auto blank = picture_size_key("Films/Alien.1979.mkv", library_video_bytes, std::find_if(items.begin(), items.end(), [](auto& i) {
                                                                  return i.title == "Alien";
                                                                })->added);
  ASSERT_TRUE(stored.contains(blank));
  EXPECT_EQ(stored.at(blank), std::nullopt);  // measured, no size: not tried again

  clear_log();
  h.scan_and_wait();
  ASSERT_TRUE(eventually([&] { return !h.state->library.sizing.load(); }));
  EXPECT_EQ(count_lines("info", "measuring 2 videos for their picture size"), 0u);
}

TEST_F(PictureSizesTest, AFileThatPointsToAVideoOutsideTheVaultIsMeasuredWithoutASize) {
  const auto& outside = OutsideVideo::shared();
  ASSERT_TRUE(fs::exists(outside.ts) && fs::exists(outside.mp4)) << "the outside video could not be made";
  ScanHost h(true, false);
  const auto pointers = pointers_to(outside);
  const char* names[] = {"Alpha.2001.mkv", "Bravo.2002.mp4", "Charlie.2003.mkv", "Delta.2004.mp4"};
  ASSERT_EQ(pointers.size(), std::size(names));
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    auto file = h.vault / "Films" / names[i];
    write_file(file, pointers[i].text);
    fs::resize_file(file, library_video_bytes);  // zeros after the text, as big as a library video
  }
  h.scan_and_wait();
  ASSERT_TRUE(eventually([&] {
    return !h.state->library.sizing.load() && h.state->library.picture_sizes.lock()->size() == pointers.size();
  }));
  auto items = h.items();
  ASSERT_EQ(items.size(), pointers.size());
  for (const auto& item : items) EXPECT_EQ(item.resolution, std::nullopt) << *item.path;
  for (const auto& [key, size] : h.state->library.picture_sizes.copy()) EXPECT_EQ(size, std::nullopt) << key;
}

TEST(PictureSizes, ASaveForAVaultNoLongerServedTouchesNeitherStoreNorFile) {
  ScanHost h(true, false);
  auto served = run(*h.runtime, served_vault(*h.state));
  ASSERT_TRUE(served);
  h.state->library.picture_sizes.lock()->insert_or_assign("kept\n1\n2", Resolution{640, 480});
  h.state->vault.generation->fetch_add(1);  // another vault was loaded meanwhile
  std::vector<SizeWanted> wanted;     // would prune everything
  run(*h.runtime, store_picture_sizes(h.state, wanted, Vault(served)));
  EXPECT_EQ(h.state->library.picture_sizes.lock()->size(), 1u);
  EXPECT_FALSE(fs::exists(resolutions_path(h.dir.path / "cfg", h.vault)));
}

TEST(PictureSizes, TheStoreOnlyGrows) {
  ScanHost h(true, false);
  auto served = run(*h.runtime, served_vault(*h.state));
  ASSERT_TRUE(served);
  // Measured once; this run's pass did not list the video (it stopped early, or the drive was
  // briefly incomplete).
  const auto key = picture_size_key("Films/Heat.1995.mkv", library_video_bytes, 1'600'000'000);
  h.state->library.picture_sizes.lock()->insert_or_assign(key, Resolution{640, 480});
  std::vector<SizeWanted> wanted;
  run(*h.runtime, store_picture_sizes(h.state, wanted, Vault(served)));
  EXPECT_TRUE(h.state->library.picture_sizes.lock()->contains(key));
  EXPECT_TRUE(load_picture_sizes(resolutions_path(h.dir.path / "cfg", h.vault)).contains(key));
}

TEST(LibraryIndexSaves, TheScanTheArrivalsAndThePictureSizesSavingAtOnceLeaveTheNewestLibrary) {
  Host h;
  h.runtime = std::make_unique<Runtime>(2, 8);  // the three saves wait at once, with room to spare
  auto vault = h.dir.path / "Drive" / "Media";
  sparse_file(vault / "Films" / "Heat.1995.1080p.mkv", library_video_bytes);
  auto config = fresh_config();
  config.vault_path = vault;
  config.library_enabled = true;
  h.start(config);
  auto& state = *h.state;
  request_scan(h.state);
  ASSERT_TRUE(eventually([&] { return !state.library.scanning.load() && state.library.scan_clock.copy() && !state.library.sizing.load(); }));
  auto watcher = run(*h.runtime, wait_change_sender(state));
  ASSERT_TRUE(watcher);
  spawn(asio::make_strand(state.executor), arrivals_task(h.state, 150ms));
  ASSERT_TRUE(eventually([&] { return watcher->changes().receiver_count() >= 1; }));
  auto served = run(*h.runtime, served_vault(state));
  ASSERT_TRUE(served);
  clear_log();

  std::vector<SizeWanted> wanted;
  std::jthread sizes;  // joined after the hold below is let go
  auto hold = state.library.index_saves.hold();
  // The scan, with a scan time of its own.
  h.clock.advance(1h);
  const auto scanned_at = h.clock.unix_seconds.load();
  const auto scan_clock = state.library.scan_clock.copy();
  request_scan(h.state);
  ASSERT_TRUE(eventually([&] { return state.library.index.lock()->scanned_at == scanned_at; }));
  // An arrival.
  sparse_file(vault / "Films" / "Alien.1979.mkv", library_video_bytes);
  notify_change(*watcher, Change{Change::Kind::Created, "Films/Alien.1979.mkv", {}, {}});
  ASSERT_TRUE(eventually([&] { return state.library.index.lock()->items.size() == 2u; }));
  // A measured picture size.
  auto heat = [&] {
    auto items = state.library.index.lock()->items;
    return *std::find_if(items.begin(), items.end(), [](const LibraryItem& i) { return i.title == "Heat"; });
  };
  // The item is read before the sizes are locked: the host takes the library before the sizes.
  const auto heat_key = picture_size_key(*heat().path, heat().size, heat().added);
  state.library.picture_sizes.lock()->insert_or_assign(heat_key, Resolution{640, 360});
  sizes = std::jthread([&] { run(*h.runtime, store_picture_sizes(h.state, wanted, Vault(served))); });
  ASSERT_TRUE(eventually([&] { return heat().resolution == (Resolution{640, 360}); }));
  // While the three wait, the library changes once more.
  state.library.index.lock()->scanned_at += 1;
  hold.unlock();

  sizes.join();
  ASSERT_TRUE(eventually([&] {
    return count_lines("info", "filed new arrivals without a scan") == 1u && !state.library.scanning.load() &&
           differs(state.library.scan_clock.copy(), scan_clock) && !state.library.sizing.load();
  }));
  auto on_disk = parse_library_index(read_file(library_index_path(h.dir.path / "cfg", vault)));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, state.library.index.copy());
}
