/*
 * Checks the vault walk against real files in a temporary folder, then the collections pass and
 * the removal of leftover uploads, both of which work from what the walk found. The fixture gives
 * each test its own root, helpers that make files with chosen sizes and times, and walk(), which
 * hands walk_vault one fixed clock so that ages are exact to the second. A fixture test lays out
 * its files first, walks, and compares the WalkOutcome, which some tests then pass on to
 * build_collections or remove_stale_partials. The plain TEST cases call single functions directly
 * and need no folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <vips/vips.h>

#include "pellix/catalog/catalog.h"
#include "pellix/host/core/state.h"
#include "pellix/host/media/collect.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/platform/attributes.h"
#include "host_support.h"
#include "pellix/host/vault/vault.h"

namespace {

using namespace pellix::host;
using namespace pellix::host::media;
using pellix::host::VaultRoot;

// Passed to the walk as the present time. File times are set relative to it, so the age limits can
// be tested one second to either side without depending on the real clock.
constexpr std::int64_t walk_now = 1'700'000'000;
constexpr std::uint64_t walk_large = 60ull << 20;  // sparse, above the 50 MiB of a library candidate

// Within this file the fixture's name hides pellix::host::Vault, so the real type has to be
// written out in full.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the counter keeps the
    // tests of one process apart.
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("pellix-walk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    // canonical needs an existing path, so the folder is made first. It resolves links in the
    // temporary path, leaving root_ as the real location.
    root_ = std::filesystem::canonical(dir);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path add(const std::string& path, std::uint64_t size = 0, std::int64_t mtime = walk_now - 10) {
    auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary); }
    // The stream was closed by its own scope above. Growing the file changes its modification
    // time, so the time is stamped only after this.
    if (size) std::filesystem::resize_file(file, size);
    touch(file, mtime);
    return file;
  }

  void folder(const std::string& path) { std::filesystem::create_directories(root_ / path); }

  // Stamps a link itself rather than its target, which the stale leftovers test relies on. A
  // failed ASSERT here returns from this helper only; the calling test goes on.
  static void touch(const std::filesystem::path& file, std::int64_t mtime) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // Writes a real, all-black image whose format libvips picks from the file's suffix, so that the
  // collections pass has a true width and height to read. The time is fixed, so photos made here
  // tie on time.
  void photo(const std::string& path, int width, int height) {
    ASSERT_TRUE(start_imaging());
    auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    VipsImage* image = nullptr;
    ASSERT_EQ(vips_black(&image, width, height, nullptr), 0);
    ASSERT_EQ(vips_image_write_to_file(image, file.c_str(), nullptr), 0);
    g_object_unref(image);
    touch(file, walk_now - 100);
  }

  // Runs with no catalog and with the fixture's listers_, so a test switches listing ahead on or
  // off by setting that field before the call.
  WalkOutcome walk(bool library = true, std::uint64_t folder_limit = scan_folder_limit,
                   std::chrono::nanoseconds time_limit = scan_time_limit, StillServed served = [] { return true; }) {
    return walk_vault(vault(), folder_limit, time_limit, nullptr, library, walk_now, served, listers_);
  }

  // Sorted, so that comparisons made through it do not depend on the order in which folders were
  // visited.
  static std::vector<std::string> paths(const std::vector<MediaFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  pellix::host::Vault vault() const {
    return pellix::host::Vault(VaultRoot(root_, "Vault", pellix::platform::system_files()));
  }

  std::filesystem::path root_;
  asio::thread_pool* listers_ = nullptr;  // the walk lists every folder itself
};

// What a walk gathered, in the order it gathered it.
void expect_same_outcome(const WalkOutcome& a, const WalkOutcome& b) {
  EXPECT_EQ(a.items, b.items);
  EXPECT_EQ(a.collected.videos, b.collected.videos);
  EXPECT_EQ(a.collected.music, b.collected.music);
  EXPECT_EQ(a.collected.photos, b.collected.photos);
  EXPECT_EQ(a.collected.recent, b.collected.recent);
  EXPECT_EQ(a.stale_partials, b.stale_partials);
  EXPECT_EQ(a.subtitle_files, b.subtitle_files);
}

TEST_F(Vault, GathersItemsCollectionsSubtitlesAndLeftovers) {
  add("Films/Heat (1995)/Heat.1995.1080p.mkv", walk_large, walk_now - 50);
  add("Films/Heat (1995)/Heat.1995.1080p.en.srt");
  add("Films/Heat (1995)/Extras/Heat.Making.Of.1995.mkv", walk_large);
  add("TV/Show/Season 1/Show.S01E01.mkv", walk_large);
  add("TV/Show/Season 1/Show.S01E02.mkv", walk_large);
  add("More/Show/Season 2/Show.S02E01.mkv", walk_large);
  // These two files sit on either side of the size limit: one byte short stays out of the library
  // items but is still collected as a video, while exactly the limit becomes an item.
  add("Films/Small.2001.mkv", candidate_min_size - 1);
  add("Films/Big.2001.mkv", candidate_min_size);
  add(".hidden/Secret.2001.mkv", walk_large);
  add(".secret.mkv");
  add("$RECYCLE.BIN/Gone.2001.mkv", walk_large);
  add("Music/song.mp3");
  add("notes.txt");
  // An empty leftover counts as stale from 3600 seconds, one with bytes in it from 86400. Each
  // pair has one file exactly at its limit and one a second short of it.
  add(".pellix-0001.part", 0, walk_now - 3600);
  add(".pellix-0002.part", 0, walk_now - 3599);
  add("Films/.pellix-0003.part", 5, walk_now - 86400);
  add("Films/.pellix-0004.part", 5, walk_now - 86399);
  add(".PELLIX-x.part");   // a dot-file, so hidden here: only the host's own leftovers are not
  add("x.pellix-y.PART");

  auto out = walk();
  // The video in Extras and the undersized film give no items of their own, and the three Show
  // episodes fold into one.
  ASSERT_EQ(out.items.size(), 3u);
  EXPECT_EQ(out.items[0].title, "Big");
  EXPECT_EQ(out.items[1].title, "Heat");
  EXPECT_EQ(out.items[1].year, 1995);
  ASSERT_EQ(out.items[1].subtitles.size(), 1u);
  EXPECT_EQ(out.items[1].subtitles[0].label, "English");
  EXPECT_EQ(out.items[2].title, "Show");
  EXPECT_EQ(out.items[2].seasons.size(), 2u);  // one series across two folders

  EXPECT_EQ(paths(out.collected.videos),
            (std::vector<std::string>{"Films/Big.2001.mkv", "Films/Heat (1995)/Extras/Heat.Making.Of.1995.mkv",
                                      "Films/Heat (1995)/Heat.1995.1080p.mkv", "Films/Small.2001.mkv",
                                      "More/Show/Season 2/Show.S02E01.mkv", "TV/Show/Season 1/Show.S01E01.mkv",
                                      "TV/Show/Season 1/Show.S01E02.mkv"}));
  EXPECT_EQ(paths(out.collected.music), (std::vector<std::string>{"Music/song.mp3"}));
  EXPECT_EQ(out.subtitle_files, (std::vector<std::string>{"Films/Heat (1995)/Heat.1995.1080p.en.srt"}));
  auto stale = out.stale_partials;
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{".pellix-0001.part", "Films/.pellix-0003.part"}));
  // Every file of any kind is a recent file, leftovers and hidden ones aside.
  EXPECT_EQ(out.collected.recent.size(), 11u);
  // The 11 are the seven videos, the song, the subtitle, notes.txt and x.pellix-y.PART, whose name
  // does not start with the leftover prefix.
  for (const auto& entry : out.collected.recent) EXPECT_FALSE(entry.path.starts_with(".pellix-")) << entry.path;
}

TEST_F(Vault, FilmsTheShortListLacksStayInTheLibrary) {
  if (pellix::catalog::embedded_catalog_kind() != pellix::catalog::CatalogKind::ShortList)
    GTEST_SKIP() << "built with a full catalog";
  const pellix::catalog::Catalog* embedded = pellix::catalog::catalog();
  ASSERT_NE(embedded, nullptr);
  ASSERT_EQ(embedded->kind, pellix::catalog::CatalogKind::ShortList);
  const std::pair<const char*, std::uint16_t> lacking[] = {{"Wonka", 2023}, {"Divergent", 2014}, {"Pitch Perfect", 2012}};
  for (auto [title, year] : lacking) {
    // The test means something only while the embedded list does not know these titles; if one is
    // added to the list, this stops the test here instead of letting it fail obscurely below.
    ASSERT_EQ(pellix::catalog::catalog_verdict(*embedded, false, title, year), pellix::catalog::Verdict::Unknown) << title;
    auto name = fmt::format("{} ({})", title, year);
    add(name + "/" + name + ".mkv", walk_large);
  }
  add("Heat (1995)/Heat (1995).mkv", walk_large);

  // Walks with the given catalog and gives each item as title, year and confidence. The four
  // videos must be collected whatever the catalog says, since it decides library items only.
  auto films = [&](const pellix::catalog::Catalog& catalog) {
    auto out = walk_vault(vault(), scan_folder_limit, scan_time_limit, &catalog, true, walk_now, [] { return true; });
    EXPECT_EQ(out.collected.videos.size(), 4u);
    std::vector<std::string> titles;
    for (const auto& item : out.items) titles.push_back(fmt::format("{} {} {}", item.title, *item.year, item.confidence));
    return titles;
  };
  EXPECT_EQ(films(*embedded), (std::vector<std::string>{"Divergent 2014 90", "Heat 1995 99", "Pitch Perfect 2012 90",
                                                        "Wonka 2023 90"}));
  // The same entries under another kind: a title missing from a short list keeps its item at
  // confidence 90, while one missing from a full catalog is dropped. Heat stays at 99 either way.
  auto full = *embedded;
  full.kind = pellix::catalog::CatalogKind::Full;
  EXPECT_EQ(films(full), (std::vector<std::string>{"Heat 1995 99"}));
}

TEST_F(Vault, LibrarySwitchOffGathersEverythingElse) {
  add("Films/Heat (1995)/Heat.1995.mkv", walk_large);
  add("Films/Heat (1995)/Heat.srt");
  // A modification time of 1 is the start of the epoch, far past either age limit.
  add(".pellix-1.part", 0, 1);
  auto out = walk(false);
  EXPECT_TRUE(out.items.empty());
  EXPECT_EQ(out.collected.videos.size(), 1u);
  EXPECT_EQ(out.subtitle_files.size(), 1u);
  EXPECT_EQ(out.stale_partials.size(), 1u);
}

TEST_F(Vault, FolderLimitStopsBeforeTheNextFolder) {
  // The root and three folders; the queue takes them in order a, b, c.
  for (const char* name : {"a", "b", "c"}) add(std::string(name) + "/f.mp3");
  // The root counts towards the limit: 4 covers it and all three folders, while 3 leaves room for
  // a and b only.
  EXPECT_EQ(walk(true, 4).collected.music.size(), 3u);
  auto cut = walk(true, 3);
  EXPECT_EQ(paths(cut.collected.music), (std::vector<std::string>{"a/f.mp3", "b/f.mp3"}));
}

// One file per folder makes the music count equal to the number of subfolders listed. With the
// root there are 71 folders, enough to reach the check at the 64th but not a second one at the
// 128th.
TEST_F(Vault, StopChecksRunEveryFolder64) {
  for (int i = 0; i < 70; ++i) add(fmt::format("d{:02}/f.mp3", i));
  int asked = 0;
  auto gone = walk(true, scan_folder_limit, scan_time_limit, [&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(gone.collected.music.size(), 62u);  // the root and 62 folders were listed

  // A time limit of zero has already passed when the walk begins, yet it stops at the same place
  // as the callback did, because the clock is looked at in the same periodic check.
  auto late = walk(true, scan_folder_limit, std::chrono::nanoseconds(0));
  EXPECT_EQ(late.collected.music.size(), 62u);
  EXPECT_EQ(walk().collected.music.size(), 70u);
}

// A root that cannot be listed is no error to the caller: the walk returns normally with nothing
// in it.
TEST_F(Vault, UnreadableRootGivesAnEmptyOutcome) {
  const pellix::host::Vault missing(VaultRoot(root_ / "missing", "Missing", pellix::platform::system_files()));
  auto out = walk_vault(missing, 10, scan_time_limit, nullptr, true, walk_now, [] { return true; });
  EXPECT_TRUE(out.items.empty());
  EXPECT_TRUE(out.collected.recent.empty());
  EXPECT_TRUE(out.stale_partials.empty());
  EXPECT_TRUE(out.subtitle_files.empty());
}

// Covers a reserved device name at the top and one nested, a trailing space and a trailing dot.
// What lies below such a folder is left out with it and not counted again, so Season 1 adds
// nothing to the 4.
TEST_F(Vault, FoldersDevicesCannotNameAreLeftOutWithOneWarning) {
  add("Aux/a.mkv");
  add("Show /Season 1/b.mkv");
  add("Films./c.mkv");
  add("Fine/Con/d.mkv");
  add("Fine/e.mkv");
  // Clears earlier log lines, so the warnings compared below come from this walk alone.
  pellix::host::testing::clear_log();
  auto out = walk();
  EXPECT_EQ(paths(out.collected.videos), (std::vector<std::string>{"Fine/e.mkv"}));
  std::vector<std::string> warned;
  for (const auto& line : pellix::host::testing::log_lines())
    if (line.level == "warning") warned.push_back(line.text);
  EXPECT_EQ(warned, (std::vector<std::string>{"left out 4 folders whose names devices cannot use, the first being Aux"}));
}

// A single folder gets its own wording, in the singular and ending with its name.
TEST_F(Vault, OneFolderDevicesCannotNameIsToldAsOne) {
  add("Films./c.mkv");
  add("Fine/e.mkv");
  pellix::host::testing::clear_log();
  walk();
  std::vector<std::string> warned;
  for (const auto& line : pellix::host::testing::log_lines())
    if (line.level == "warning") warned.push_back(line.text);
  EXPECT_EQ(warned, (std::vector<std::string>{"left out 1 folder whose name devices cannot use: Films."}));
}

TEST_F(Vault, SubtitleListIsBounded) {
  folder("s");
  // Runs to the limit inclusive, which makes one file too many. Five-digit names make byte order
  // the same as number order, so the file dropped is the last one, and the list ends at limit - 1.
  for (std::size_t i = 0; i <= subtitle_file_limit; ++i) {
    auto file = root_ / fmt::format("s/{:05}.srt", i);
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  auto out = walk();
  EXPECT_EQ(out.subtitle_files.size(), subtitle_file_limit);
  EXPECT_EQ(out.subtitle_files.back(), fmt::format("s/{:05}.srt", subtitle_file_limit - 1));
  EXPECT_EQ(out.collected.recent.size(), recent_limit);
}

// Readers listing ahead on a pool change nothing the walk gives, its order included, and the walk
// stops where it stops alone: at the folder limit and at a stop check.
TEST_F(Vault, ListingAheadGivesTheSameOutcome) {
  // Show 5, for example, lands in "Group 2/Show05 (1995)/Season 2". Episode times repeat from show
  // to show, so ties on time also have to come out in the same order.
  for (int show = 0; show < 40; ++show) {
    auto folder = fmt::format("Group {}/Show{:02} ({})/Season {}", show % 3, show, 1990 + show, 1 + show % 2);
    for (int episode = 1; episode <= 4; ++episode) {
      add(fmt::format("{}/Show{:02}.S{:02}E{:02}.mkv", folder, show, 1 + show % 2, episode), walk_large,
          walk_now - episode);
      add(fmt::format("{}/Show{:02}.S{:02}E{:02}.en.srt", folder, show, 1 + show % 2, episode), 0, walk_now - show);
    }
    add(fmt::format("{}/Extras/Show{:02}.Trailer.mkv", folder, show), walk_large);
    add(fmt::format("{}/track {}.mp3", folder, show), 10, walk_now - 1000 - show);
  }
  add("Aux/a.mkv");
  add(".hidden/b.mkv", walk_large);
  add("Films/.pellix-0001.part", 0, walk_now - 3600);
  folder("Empty/Deeper/Deepest");

  // The baseline, taken while listers_ is still null.
  const auto alone = walk();
  asio::thread_pool pool(3);
  listers_ = &pool;
  // Repeated because the threads may finish in a different order each time.
  for (int round = 0; round < 5; ++round) expect_same_outcome(walk(), alone);
  EXPECT_EQ(alone.items.size(), 40u);

  // The tree has well over 100 folders, so each of these limits cuts the walk short. Each limit is
  // compared with a walk under the same limit without the pool.
  for (std::uint64_t limit : {1, 2, 7, 64, 100}) {
    listers_ = nullptr;
    const auto cut_alone = walk(true, limit);
    listers_ = &pool;
    expect_same_outcome(walk(true, limit), cut_alone);
  }
  int asked = 0;
  auto gone = walk(true, scan_folder_limit, scan_time_limit, [&] {
    ++asked;
    return false;
  });
  // Folders already listed ahead by the pool must not bring extra checks: the callback is asked
  // once, as in a walk without it.
  EXPECT_EQ(asked, 1);
  listers_ = nullptr;
  expect_same_outcome(gone, walk(true, scan_folder_limit, scan_time_limit, [] { return false; }));
}

TEST(CollectFile, RecentKeepsTheNewest) {
  CollectedFiles collected;
  // Makes 301 files of equal time for a list that holds 300, so exactly one, f000.txt, is pushed
  // out.
  for (int i = 0; i <= 300; ++i) collect_file(collected, fmt::format("f{:03}.txt", i), 1, 5);
  ASSERT_EQ(collected.recent.size(), 300u);
  auto oldest = std::min_element(collected.recent.begin(), collected.recent.end());
  EXPECT_EQ(oldest->path, "f001.txt");  // of equal times the first path in byte order went
  // A newer file takes the place of the oldest kept, which is f001.txt by then.
  collect_file(collected, "new.txt", 1, 6);
  EXPECT_EQ(std::min_element(collected.recent.begin(), collected.recent.end())->path, "f002.txt");
  EXPECT_TRUE(collected.videos.empty());
}

TEST_F(Vault, BuildCollectionsSortsCutsAndReusesPhotoSizes) {
  photo("Photos/a.png", 40, 30);
  photo("Photos/b.png", 20, 10);
  photo("Photos/c.png", 8, 6);
  add("Music/x.mp3", 1, walk_now - 5);
  add("Music/y.mp3", 1, walk_now - 1);
  auto out = walk();
  auto sizes = [](const Collections& c) {
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> s;
    for (const auto& p : c.photos) s.emplace_back(p.path, p.width);
    return s;
  };
  // With no previous collections the sizes can only come from the image files. The photos tie on
  // time and so come out in path order.
  auto first = build_collections(out.collected, {}, vault());
  EXPECT_EQ(paths(first.music), (std::vector<std::string>{"Music/x.mp3", "Music/y.mp3"}));
  EXPECT_EQ(first.music.front().path, "Music/y.mp3");  // newest first
  EXPECT_EQ(sizes(first), (std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{
                              {"Photos/a.png", 40}, {"Photos/b.png", 20}, {"Photos/c.png", 8}}));
  EXPECT_FALSE(first.truncated);
  EXPECT_FALSE(first.recent.front().width);

  // Unchanged photos keep what the previous collections knew, without reading the file again.
  Collections previous = first;
  // The file is really 40 wide, so a width of 1000 in the second result proves that it was taken
  // over and not read.
  previous.photos[0].width = 1000;   // a: unchanged path, size and time: taken over
  previous.photos[1].height.reset(); // b: half a size known: stays without a size
  previous.photos[2].mtime -= 1;     // c: changed: read again
  auto second = build_collections(out.collected, previous, vault());
  EXPECT_EQ(second.photos[0].width, 1000u);
  EXPECT_FALSE(second.photos[1].width);
  EXPECT_EQ(second.photos[2].width, 8u);
}

TEST_F(Vault, StaleLeftoversAreRemovedWhenStillStale) {
  add(".pellix-a.part", 0, walk_now - 7200);
  add("F/.pellix-b.part", 0, walk_now - 7200);
  add("F/.pellix-c.part", 0, walk_now - 7200);
  // Lies beside the root, not in it, so TearDown does not reach it and the test removes it itself
  // at the end.
  auto outside = std::filesystem::path(root_.string() + "-outside");
  { std::ofstream(outside) << "keep me"; }
  std::filesystem::create_symlink(outside, root_ / "F/.pellix-link.part");
  // At 100000 seconds the link is past both age limits, so the walk lists it as stale whatever
  // size is seen for it.
  touch(root_ / "F/.pellix-link.part", walk_now - 100000);

  auto out = walk();
  ASSERT_EQ(out.stale_partials.size(), 4u);
  // Removal checks the age again rather than relying on the walk's list, so of the four listed
  // only a and b go.
  touch(root_ / "F/.pellix-c.part", walk_now);  // touched since the walk
  // The link resolves outside the vault and is left alone; c is no longer stale.
  EXPECT_EQ(remove_stale_partials(out.stale_partials, vault(), walk_now), 2u);
  EXPECT_FALSE(std::filesystem::exists(root_ / ".pellix-a.part"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "F/.pellix-c.part"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  std::filesystem::remove(outside);
}

// A FIFO or a device named like media is left out of the walk, and a link to one is never read by the
// collections pass, which would otherwise wait for a writer for ever.
TEST_F(Vault, SpecialFilesAreSkippedAndNeverRead) {
  // mkfifo does not make parent folders, so they come first. Making the device node below usually
  // needs privileges, so its result is ignored; the expectations hold with or without it.
  folder("Photos");
  folder("Films");
  ASSERT_EQ(::mkfifo((root_ / "Photos/pipe.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "Films/Heat.1995.1080p.mkv").c_str(), 0644), 0);
  (void)::mknod((root_ / "Photos/zero.jpg").c_str(), S_IFCHR | 0644, makedev(1, 5));
  // The target is relative to the link's own folder, so it names the FIFO in Photos. Unlike the
  // FIFO itself, the link is collected by the walk.
  std::filesystem::create_symlink("pipe.jpg", root_ / "Photos/link.jpg");
  photo("Photos/real.png", 4, 3);
  auto out = walk();
  EXPECT_TRUE(out.items.empty());
  EXPECT_TRUE(out.collected.videos.empty());
  EXPECT_EQ(paths(out.collected.photos), (std::vector<std::string>{"Photos/link.jpg", "Photos/real.png"}));
  auto collections = build_collections(out.collected, {}, vault());
  ASSERT_EQ(collections.photos.size(), 2u);
  // The link keeps its place among the photos but has no width, since nothing was read through it.
  for (const auto& p : collections.photos) EXPECT_EQ(p.width.has_value(), p.path == "Photos/real.png") << p.path;
}

// Names match by exact case, and nothing is needed between prefix and suffix. A single byte of
// content moves the age limit from an hour to a day, and both limits include the exact second.
TEST(LeftoverRules, NamesAndAges) {
  EXPECT_TRUE(pellix::platform::is_upload_part_name(".pellix-0123.part"));
  EXPECT_TRUE(pellix::platform::is_upload_part_name(".pellix-.part"));
  EXPECT_FALSE(pellix::platform::is_upload_part_name(".PELLIX-x.part"));
  EXPECT_FALSE(pellix::platform::is_upload_part_name(".pellix-x.PART"));
  EXPECT_FALSE(is_stale_leftover(0, walk_now - 3599, walk_now));
  EXPECT_TRUE(is_stale_leftover(0, walk_now - 3600, walk_now));
  EXPECT_FALSE(is_stale_leftover(1, walk_now - 86399, walk_now));
  EXPECT_TRUE(is_stale_leftover(1, walk_now - 86400, walk_now));
}

// The unit is the largest of s, ms, µs and ns that gives at least 1, except that zero is written
// in ns. There are no minutes, so 90 seconds stay seconds. Zeros at the end of the fraction are
// dropped, those inside it kept: 90'000'412'000 ns gives 90.000412s.
TEST(FormatElapsed, Units) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(format_elapsed(nanoseconds(90'000'412'000)), "90.000412s");
  EXPECT_EQ(format_elapsed(nanoseconds(1'500'000)), "1.5ms");
  EXPECT_EQ(format_elapsed(nanoseconds(2'000'000'000)), "2s");
  EXPECT_EQ(format_elapsed(nanoseconds(1'001)), "1.001\u00b5s");
  EXPECT_EQ(format_elapsed(nanoseconds(999)), "999ns");
  EXPECT_EQ(format_elapsed(nanoseconds(0)), "0ns");
  EXPECT_EQ(format_elapsed(nanoseconds(1'000'000'001)), "1.000000001s");
}

}  // namespace
