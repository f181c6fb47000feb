/*
 * Runs the host's sort helpers on small literal lists and compares the order that results. The
 * helpers sort in place and accept whatever element type has the members they read, so the structs
 * here are minimal stand-alone types. Most tests then reduce the sorted list with project to one
 * column that identifies the elements.
 */
#include "pellix/host/core/order.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace pellix::host;

struct Named {
  std::string name;
  // Index in the unsorted list; after the sort it shows whether equal names kept their order.
  int listed = 0;
};

template <class T, class F>
auto project(const std::vector<T>& list, F f) {
  // front() is inside decltype and is not evaluated, so an empty list is fine. The callback must
  // return by value, since a vector cannot hold references.
  std::vector<decltype(f(list.front()))> out;
  for (const auto& e : list) out.push_back(f(e));
  return out;
}

TEST(Order, DirEntriesByLowerCasedNameOnly) {
  std::vector<Named> entries{{"Éclair", 0}, {"Zebra", 1}, {"apple", 2}, {"eclair2", 3}, {"APPLE", 4}};
  sort_dir_entries(entries);
  // Equal lower-cased names keep the listing's order; é sorts after every ASCII letter.
  EXPECT_EQ(project(entries, [](auto& e) { return e.listed; }), (std::vector<int>{2, 4, 3, 1, 0}));
}

TEST(Order, StringsAndPathsByBytes) {
  std::vector<std::string> paths{"b/x", "B/y", "a/z", "a/z"};
  // Upper case sorts first by bytes ('B' is 0x42, 'a' is 0x61), and the duplicate stays.
  sort_strings(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"B/y", "a/z", "a/z", "b/x"}));
}

struct Item {
  std::string id;
  std::string title;
  std::optional<std::uint16_t> year;
};

TEST(Order, LibraryItemsByTitleThenYearThenId) {
  std::vector<Item> items{{"f3", "Aliens", 1986}, {"f1", "Alien", 1979}, {"f2", "alien", std::nullopt},
                          {"f0", "Alien", 1979}};
  // f2 has no year and comes before 1979; f0 and f1 tie on title and year, so the id decides.
  sort_library_items(items);
  EXPECT_EQ(project(items, [](auto& i) { return i.id; }), (std::vector<std::string>{"f2", "f0", "f1", "f3"}));
}

struct Ep {
  std::uint16_t number;
  std::uint64_t size;
  std::string path;
};

TEST(Order, EpisodesLargerFileFirstThenPath) {
  std::vector<Ep> episodes{{3, 700, "b"}, {1, 5, "z"}, {3, 1400, "c"}, {3, 700, "a"}};
  sort_episodes(episodes);
  EXPECT_EQ(project(episodes, [](auto& e) { return e.path; }), (std::vector<std::string>{"z", "c", "a", "b"}));
}

struct File {
  std::string path;
  std::int64_t mtime;
};
// The same sort reads updatedAt here and mtime in File.
struct OrderWatched {
  std::string path;
  std::int64_t updatedAt;
};

TEST(Order, NewestFirstThenPath) {
  std::vector<File> files{{"b", 5}, {"a", 5}, {"c", 9}, {"d", -1}};
  sort_newest_first(files);
  EXPECT_EQ(project(files, [](auto& f) { return f.path; }), (std::vector<std::string>{"c", "a", "b", "d"}));

  std::vector<OrderWatched> watched{{"x", 1}, {"y", 2}};
  sort_newest_first(watched);
  EXPECT_EQ(watched.front().path, "y");
}

struct Track {
  std::string path;
  std::string label;
};

TEST(Order, SubtitleTracksByLabelWithCase) {
  std::vector<Track> tracks{{"3", "English SDH"}, {"2", "French"}, {"1", "English"}, {"4", "english"}, {"0", "English"}};
  // 'F' is a smaller byte than 'e', so "French" precedes "english"; the two "English" tracks fall
  // back to path.
  sort_subtitle_tracks(tracks);
  EXPECT_EQ(project(tracks, [](auto& t) { return t.path; }), (std::vector<std::string>{"0", "1", "3", "2", "4"}));
}

TEST(Order, ThumbnailsAndProfileDevices) {
  std::vector<ThumbCacheEntry> thumbs{{"/c/2", 5}, {"/c/1", 5}, {"/b/9", 1}};
  // Oldest first, the reverse of sort_newest_first: time 1 precedes 5.
  sort_thumb_cache_entries(thumbs);
  EXPECT_EQ(thumbs[0].path, "/b/9");
  EXPECT_EQ(thumbs[1].path, "/c/1");
  // Equal times: path order goes by component, unlike by bytes; a leading part comes first.
  std::vector<ThumbCacheEntry> same_time{{"/c/a-b", 5}, {"/c/a/b", 5}, {"/c/a", 5}};
  sort_thumb_cache_entries(same_time);
  EXPECT_EQ(project(same_time, [](auto& t) { return t.path.string(); }),
            (std::vector<std::string>{"/c/a", "/c/a/b", "/c/a-b"}));

  struct Device {
    int stored;
    std::int64_t lastUsed;
  };
  std::vector<Device> devices{{0, 1}, {1, 7}, {2, 1}};
  // Devices 0 and 2 tie at 1 and keep their stored order.
  sort_profile_devices(devices);
  EXPECT_EQ(project(devices, [](auto& d) { return d.stored; }), (std::vector<int>{1, 0, 2}));

  std::vector<Named> empty;
  sort_dir_entries(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
