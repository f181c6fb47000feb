/*
 * Checks with plain in-memory values how stored results take a new revision and how a video gets
 * its picture size. The revision tests feed successive states into one store, so each call depends
 * on what the last one left there. The size tests cover both sources, a measured value and the
 * file name, and the list of videos to measure.
 */
#include <gtest/gtest.h>

#include "pellix/host/media/collect.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/quality.h"

namespace {

using namespace pellix::host;
using namespace pellix::host::media;

// The added time keeps its default, so the measuring key of such a film ends in 0.
LibraryItem stored_film(std::string id, std::uint64_t size) {
  LibraryItem item;
  item.id = std::move(id);
  item.title = "Heat";
  item.path = "Heat.mkv";
  item.size = size;
  return item;
}

TEST(Revisions, ReplaceItemsAndCollections) {
  Library library;
  EXPECT_TRUE(replace_items(library, {stored_film("f1", 5)}, 10, 1000));
  EXPECT_EQ(library.revision, 1000u);
  // The same millisecond still gives a new revision.
  EXPECT_TRUE(replace_items(library, {stored_film("f1", 6)}, 11, 1000));
  EXPECT_EQ(library.revision, 1001u);
  // Equal items keep the revision but take the scan time.
  EXPECT_FALSE(replace_items(library, {stored_film("f1", 6)}, 12, 5000));
  EXPECT_EQ(library.revision, 1001u);
  EXPECT_EQ(library.scanned_at, 12);
  // Artwork alone makes the items differ. The clock, 5000, is well past 1001, so the revision
  // takes its value instead of counting up by one.
  auto with_art = stored_film("f1", 6);
  with_art.hasArt = true;
  EXPECT_TRUE(replace_items(library, {with_art}, 13, 5000));
  EXPECT_EQ(library.revision, 5000u);

  Stored stored;
  Collections collections;
  // An empty set equals what a new store holds, so the revision stays 0. The truncated flag alone
  // counts as a change.
  EXPECT_FALSE(replace_collections(stored, collections, 7));
  EXPECT_EQ(stored.revision, 0u);
  collections.truncated = true;
  EXPECT_TRUE(replace_collections(stored, collections, 7));
  EXPECT_EQ(stored.revision, 7u);
  collections.music.push_back({"a.mp3", 1, 2, std::nullopt, std::nullopt});
  EXPECT_TRUE(replace_collections(stored, collections, 7));
  EXPECT_EQ(stored.revision, 8u);
}

TEST(PictureSizes, FromNames) {
  // The first size in a name wins, so 720p beats a later 1080p. A bare 2160 counts but a bare 1080
  // does not.
  const std::pair<const char*, std::optional<Resolution>> cases[] = {
      {"Movie.2160p.HDR.mkv", Resolution{3840, 2160}},
      {"Show/Show.S01E01.1080p.mkv", Resolution{1920, 1080}},
      {"Film.720p.1080p.mkv", Resolution{1280, 720}},
      {"Film.1920x1080.mkv", Resolution{1920, 1080}},
      {"Film.x264.mkv", std::nullopt},
      {"Film.100x100.mkv", std::nullopt},
      {"Film.1080.mkv", std::nullopt},
      {"Film.2160.mkv", Resolution{3840, 2160}},
      {"Film [4K].mkv", Resolution{3840, 2160}},
      {"Film.1920x1080x2.mkv", std::nullopt},
      {"Film.16385x240.mkv", std::nullopt},
      {"Film.16384x240.mkv", Resolution{16384, 240}},
      {"Film.99999999999x720.mkv", std::nullopt},
      {"4k/Film.mkv", std::nullopt},  // only the last name counts
      {"Film.480i.576p.mkv", Resolution{854, 480}},
  };
  for (const auto& [name, size] : cases) EXPECT_EQ(resolution_from_name(name), size) << name;
}

TEST(PictureSizes, LookupAndTheMeasuringList) {
  // The second entry records a measurement that found no size; lookup then falls back to the name.
  PictureSizes sizes{{picture_size_key("a.mkv", 10, 20), Resolution{640, 480}},
                     {picture_size_key("Film.4k.mkv", 10, 20), std::nullopt}};
  EXPECT_EQ(lookup_resolution(sizes, "a.mkv", 10, 20), (Resolution{640, 480}));
  EXPECT_EQ(lookup_resolution(sizes, "Film.4k.mkv", 10, 20), (Resolution{3840, 2160}));  // measured as none
  EXPECT_EQ(lookup_resolution(sizes, "a.720p.mkv", 10, 21), (Resolution{1280, 720}));   // never measured
  EXPECT_FALSE(lookup_resolution(sizes, "b.mkv", 1, 1));

  LibraryItem no_path = stored_film("f0", 1);
  no_path.path.reset();
  LibraryItem series;
  series.kind = ItemKind::Series;
  series.seasons = {Season{1, {Episode{1, "s/e1.mkv", std::nullopt, 7, -8, {}, std::nullopt},
                               Episode{2, "s/e2.mkv", std::nullopt, 9, 10, {}, std::nullopt}}}};
  auto wanted = videos_needing_size({stored_film("f1", 3), no_path, series});
  // One film and two episodes: the item without a path is left out.
  ASSERT_EQ(wanted.size(), 3u);
  EXPECT_EQ(wanted[0], (SizeWanted{"Heat.mkv\n3\n0", "Heat.mkv"}));
  EXPECT_EQ(wanted[1], (SizeWanted{"s/e1.mkv\n7\n-8", "s/e1.mkv"}));
  EXPECT_EQ(wanted[2].path, "s/e2.mkv");
}

}  // namespace
