/*
 * Follows changes in a vault folder to the lists they update. A change is first sorted into a
 * batch of arrived paths, removed paths and a rescan flag; such paths are then filed into the
 * collections or merged into the library items, and subtitles are looked up beside the videos.
 * Sorting and removing work on made-up values, while the steps that look at the disk use a fixture
 * whose temporary folder acts as the vault. Filing and merging give an empty result when the paths
 * bring nothing new.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "pellix/host/core/state.h"
#include "pellix/host/media/collect.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/subs.h"
#include "pellix/host/vault/watch.h"
#include "pellix/host/vault/vault.h"

namespace {

using namespace pellix::host;
using namespace pellix::host::media;
using pellix::host::Change;
using pellix::host::VaultRoot;

// These builders fill a single path for a creation or removal. A rename leaves that path empty and
// fills from and to instead.
Change arrival_created(std::string path) { return {Change::Kind::Created, std::move(path), {}, {}}; }
Change arrival_removed(std::string path) { return {Change::Kind::Removed, std::move(path), {}, {}}; }
Change arrival_renamed(std::string from, std::string to) { return {Change::Kind::Renamed, {}, std::move(from), std::move(to)}; }

TEST(ClassifyArrival, EachKindOfChange) {
  struct Case {
    Change change;
    std::vector<std::string> arrived;
    std::vector<std::string> removed;
    bool rescan;
  };
  // No files exist here, so the sorting goes by names alone. A name without an extension is taken
  // for a folder, and a new folder asks for a rescan because its contents are not named in the
  // change. A rename counts as the old name removed and the new one arrived: from a.tmp to
  // Photos/a.jpg leaves an arrival alone, as a.tmp is not media. A removed video asks for a rescan
  // as well, a removed photo does not.
  const Case cases[] = {
      {arrival_created("Films/New"), {}, {}, true},
      {arrival_created("notes.txt"), {}, {}, false},
      {arrival_created("Music/song.mp3"), {"Music/song.mp3"}, {}, false},
      {arrival_created("Films/a.mts"), {"Films/a.mts"}, {}, false},  // a video to the media kind
      {arrival_created("$Recycle.Bin/a.mkv"), {}, {}, false},
      {arrival_created("node_modules/x"), {}, {}, false},
      {arrival_removed("Photos/a.jpg"), {}, {"Photos/a.jpg"}, false},
      {arrival_removed("Films/x.mkv"), {}, {"Films/x.mkv"}, true},
      {arrival_removed("Films/Old"), {}, {"Films/Old"}, true},
      {arrival_removed("notes.txt"), {}, {}, false},
      {arrival_renamed("A", "B"), {}, {"A"}, true},
      {arrival_renamed("a.tmp", "Photos/a.jpg"), {"Photos/a.jpg"}, {}, false},
      {arrival_renamed("Films/a.mkv", "Films/b.mkv"), {"Films/b.mkv"}, {"Films/a.mkv"}, true},
      {arrival_renamed("x.txt", "Folder"), {}, {}, true},
      {{Change::Kind::Modified, "Films/a.mkv", {}, {}}, {}, {}, false},
      {{Change::Kind::LibraryChanged, {}, {}, {}}, {}, {}, false},
      {Change::resynchronise(), {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.path + c.change.from + ">" + c.change.to);
    ArrivalBatch batch;
    classify_arrival(batch, c.change);
    EXPECT_EQ(batch.arrived, c.arrived);
    EXPECT_EQ(batch.removed, c.removed);
    EXPECT_EQ(batch.rescan, c.rescan);
  }
  // The same arrival reported twice joins once; removals may repeat.
  ArrivalBatch batch;
  for (int i = 0; i < 2; ++i) {
    classify_arrival(batch, arrival_created("Music/song.mp3"));
    classify_arrival(batch, arrival_removed("Photos/a.jpg"));
  }
  EXPECT_EQ(batch.arrived.size(), 1u);
  EXPECT_EQ(batch.removed.size(), 2u);
}

MediaFile media(std::string path, std::int64_t mtime = 1) { return {std::move(path), 1, mtime, std::nullopt, std::nullopt}; }

// A removed folder is matched by whole path parts. Music/Old takes itself and Music/Old/a.mp3 with
// it, but Music/Older/b.mp3 merely begins with the same letters and stays.
TEST(RemovePaths, FoldersTakeTheirContents) {
  Collections c;
  c.music = {media("Music/Old"), media("Music/Old/a.mp3"), media("Music/Older/b.mp3")};
  c.recent = c.music;
  c.truncated = true;
  auto kept = remove_paths_from_collections(c, {"Music/Old"});
  ASSERT_EQ(kept.music.size(), 1u);
  EXPECT_EQ(kept.music[0].path, "Music/Older/b.mp3");
  // The recent list is filtered by the same rule as the music list, so it cannot go on naming a
  // removed file.
  EXPECT_EQ(kept.recent, kept.music);
  EXPECT_TRUE(kept.truncated);
  EXPECT_EQ(remove_paths_from_collections(c, {}), c);
}

// Gives each test an empty folder of its own as a vault and removes it with its contents
// afterwards.
class Arrivals : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps parallel runs apart, and the counter keeps apart the tests of one
    // process.
    auto dir = std::filesystem::temp_directory_path() /
               ("pellix-arrivals-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    // Resolving the path needs an existing folder, so this comes after its creation. It removes
    // links from the temporary path, so root_ is the folder's real place.
    root_ = std::filesystem::canonical(dir);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void add(const std::string& path, std::uint64_t size = 1, std::int64_t mtime = 1000) {
    auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary); }
    // Opening the file above emptied any earlier one, so adding the same path again starts anew.
    // The size is set without writing the bytes, which keeps the large test videos quick to make.
    std::filesystem::resize_file(file, size);
    // The time is set last because creating and resizing the file both change it. The pair holds
    // the access and the modification time in whole seconds.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  pellix::host::Vault vault() const {
    return pellix::host::Vault(VaultRoot(root_, "Vault", pellix::platform::system_files()));
  }

  std::filesystem::path root_;
};

TEST_F(Arrivals, FiledAtTheFrontWithinTheLimit) {
  add("Photos/new1.jpg");
  add("Photos/new2.jpg");
  add("Music/song.mp3");
  add(".hidden/x.mp3");
  add("Films/.pellix-1.part");
  add("notes.txt");
  Collections c;
  // Fills the photos to the limit, so arrivals have to push old entries off the end.
  for (std::size_t i = 0; i < collection_limit; ++i) c.photos.push_back(media(fmt::format("Photos/{:05}.jpg", i)));
  c.photos.push_back(media("Photos/new2.jpg"));  // an older entry of an arriving path moves to the front
  c.recent = {media("Music/song.mp3")};

  // Two new photos and the song are to be filed. The hidden folder, the part file, the text file
  // and the path with no file behind it must be passed over without spoiling the rest.
  auto filed = file_arrivals_into_collections(
      {"Photos/new1.jpg", "Photos/new2.jpg", "Music/song.mp3", ".hidden/x.mp3", "Films/.pellix-1.part", "notes.txt",
       "Photos/gone.jpg"},
      c, vault());
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->photos.size(), collection_limit);
  // Each arrival goes to the front in turn, so the later of the two photos ends up first.
  EXPECT_EQ(filed->photos[0].path, "Photos/new2.jpg");
  EXPECT_EQ(filed->photos[1].path, "Photos/new1.jpg");
  EXPECT_EQ(filed->photos[0].mtime, 1000);
  EXPECT_FALSE(filed->photos[0].width);  // not a readable picture: filed without a size
  // Dropping old entries to stay within the limit does not mark the collections as truncated.
  EXPECT_FALSE(filed->truncated);
  ASSERT_EQ(filed->music.size(), 1u);
  // Two photos and the song make three: the song was already in the recent list and moved to the
  // front instead of being entered twice.
  ASSERT_EQ(filed->recent.size(), 3u);
  EXPECT_EQ(filed->recent[0].path, "Music/song.mp3");

  EXPECT_FALSE(file_arrivals_into_collections({"notes.txt", "Photos/gone.jpg", ".hidden/x.mp3"}, c, vault()));
}

// This is 60 MiB, enough for a file to be taken as a film or an episode. The small video below is
// one byte short of the least size and is not.
constexpr std::uint64_t large = 60ull << 20;

// Each call takes the items known so far and returns a new list, so the steps build on one another
// from an empty library to a film and a series.
TEST_F(Arrivals, LibraryItemsFromArrivedVideos) {
  SubtitleIndex none;
  add("Films/Heat (1995)/Heat.1995.mkv", large, 500);
  add("Films/Heat (1995)/Heat.1995.en.srt");
  auto first = update_changed_paths({}, vault(), {"Films/Heat (1995)/Heat.1995.mkv"}, nullptr, none);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // The subtitle was not named among the changed paths and the index passed in is empty, so it
  // must have been found by looking beside the video.
  ASSERT_EQ((*first)[0].subtitles.size(), 1u);

  // The same file again changes nothing; a newer time changes `added`.
  EXPECT_FALSE(update_changed_paths(*first, vault(), {"Films/Heat (1995)/Heat.1995.mkv"}, nullptr, none));
  add("Films/Heat (1995)/Heat.1995.mkv", large, 600);
  auto touched = update_changed_paths(*first, vault(), {"Films/Heat (1995)/Heat.1995.mkv"}, nullptr, none);
  ASSERT_TRUE(touched);
  EXPECT_EQ((*touched)[0].added, 600);

  // A small video, a hidden folder and a missing file merge nothing.
  add("Films/Small.2001.mkv", candidate_min_size - 1);
  add(".hidden/Big.2001.mkv", large);
  EXPECT_FALSE(update_changed_paths(*touched, vault(), {"Films/Small.2001.mkv", ".hidden/Big.2001.mkv", "Gone.2001.mkv"},
                                    nullptr, none));

  // An episode of a known series lands in a new season of it.
  add("TV/Show/Season 1/Show.S01E01.mkv", large);
  auto show = update_changed_paths(*touched, vault(), {"TV/Show/Season 1/Show.S01E01.mkv"}, nullptr, none);
  add("TV/Show/Season 2/Show.S02E01.mkv", large);
  auto more = update_changed_paths(*show, vault(), {"TV/Show/Season 2/Show.S02E01.mkv"}, nullptr, none);
  ASSERT_TRUE(more);
  // The film and the series make two items. The new season joined the known series, which
  // otherwise would have appeared a second time.
  ASSERT_EQ(more->size(), 2u);
  EXPECT_EQ((*more)[1].seasons.size(), 2u);
}

// The search takes the video's own folder, Subs inside it and one folder below that. Deeper lies
// one level too far down, and Other is not looked into at all. A hidden subtitle file is still
// found, unlike a hidden video.
TEST_F(Arrivals, SidecarSubtitlesTwoLevelsDown) {
  add("Show/Ep.mkv");
  add("Show/Ep.srt");
  add("Show/Subs/a.srt");
  add("Show/Subs/Ep/b.srt");
  add("Show/Subs/Ep/Deeper/c.srt");
  add("Show/Other/d.srt");
  add("Show/.hidden.srt");
  auto found = sidecar_subtitle_files(vault(), "Show/Ep.mkv");
  // Directory listings come in no fixed order, so the result is sorted. Capitals sort before small
  // letters, which puts Subs/Ep ahead of Subs/a.srt.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Show/.hidden.srt", "Show/Ep.srt", "Show/Subs/Ep/b.srt", "Show/Subs/a.srt"}));
  add("root.srt");
  // A video at the top of the vault has no folder part in its path, and its neighbours must be
  // found even so.
  EXPECT_EQ(sidecar_subtitle_files(vault(), "root.mkv"), (std::vector<std::string>{"root.srt"}));
}

TEST_F(Arrivals, ADevicesSubtitleQuestionGivesTracksAndOthers) {
  add("Heat/Heat.mkv");
  add("Heat/Subs/English.srt");  // neither its name nor its folder looks like the video
  add("Heat/Heat.en.srt");
  add("Heat/Heat.srt");
  // From the scan's index: the same track again, and a file that has nothing to do with the video.
  auto shared = index_subtitle_files({"Heat/Heat.en.srt", "Other/Notes.srt"});
  // The track found both on disk and in the index is listed once, and the unrelated file from the
  // index is left out. Tracks are labelled by language, or plainly as subtitles when the name
  // gives none; the others carry their file names.
  auto choice = find_subtitles_for("Heat/Heat.mkv", vault(), shared);
  EXPECT_EQ(choice.tracks, (std::vector<pellix::host::SubtitleTrack>{{"Heat/Heat.en.srt", "English"},
                                                                           {"Heat/Heat.srt", "Subtitles"}}));
  EXPECT_EQ(choice.others, (std::vector<pellix::host::SubtitleTrack>{{"Heat/Subs/English.srt", "English.srt"}}));

  // A subtitle file asked about is no track of itself, and is offered.
  auto own = find_subtitles_for("Heat/Heat.srt", vault(), shared);
  for (const auto& track : own.tracks) EXPECT_NE(track.path, "Heat/Heat.srt");
  EXPECT_TRUE(std::any_of(own.others.begin(), own.others.end(),
                          [](const auto& o) { return o.path == "Heat/Heat.srt"; }));
}

// Of 150 files one is already taken, which leaves 149 to offer, and the limit cuts them to 100.
TEST(OtherSubtitles, EachOnceNoneTakenAtMostTheLimit) {
  std::vector<std::string> files;
  for (int i = 0; i < 150; ++i) files.push_back("Film/x" + std::to_string(i) + ".srt");
  auto index = index_subtitle_files(files);
  auto others = other_subtitles(index, "Film/Film.mkv", {"Film/x0.srt"}, other_subtitles_limit);
  EXPECT_EQ(others.size(), 100u);
  EXPECT_EQ(std::count(others.begin(), others.end(), "Film/x0.srt"), 0);
  // Sorting brings equal paths together, which unique needs to find them; a result at the end
  // means there were none.
  std::sort(others.begin(), others.end());
  EXPECT_EQ(std::unique(others.begin(), others.end()), others.end());
}

}  // namespace
