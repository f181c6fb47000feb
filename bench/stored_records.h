/*
 * Generates synthetic records from two fixed seeds, one generator for the library and one for the
 * collections, so changing one leaves the other as it was. Values come from the raw generator with
 * a modulo, because the standard fixes mt19937_64's output but not that of its distributions. The
 * order of the draws is part of the data: adding or moving one changes the records after it.
 * Callers use the two accessors at the end, which build each set on first use and then return the
 * same object.
 */
#pragma once
// The host's stored records at a real size, the same on every run: a library index of 7,000 films and
// 3,000 series with their seasons and episodes, and a collections store at its limits (50,000
// videos, music files and photos, 300 recent files).

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/index_store.h"

namespace pellix::bench {

// Joins one to `most` words with spaces; `most` must be at least 1, since it is a divisor. The
// quotes and non-ASCII words in the pool make the JSON code handle escapes and multi-byte text.
inline std::string stored_words(std::mt19937_64& random, int most) {
  static const char* const pool[] = {"The", "Last", "Night", "Red", "River", "Of", "Stars", "Garden", "Winter",
                                     "Crossing", "Silent", "Empire", "Café", "Ghost", "Harbour", "Long", "Way",
                                     "Før", "Nacht", "Sommer", "Mirror", "\"Quiet\"", "Blue", "Λόγος"};
  std::string text;
  const int n = 1 + static_cast<int>(random() % static_cast<unsigned>(most));
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += pool[random() % std::size(pool)];
  }
  return text;
}

inline host::Library make_library() {
  using namespace host;
  std::mt19937_64 random(7);
  Library library;
  library.revision = 1733000000000;
  library.scanned_at = 1733000000;
  for (int i = 0; i < 10000; ++i) {
    LibraryItem item;
    item.title = stored_words(random, 4);
    // Nine items in ten get a year, from 1950 to 2024; the others leave it unset, and their paths
    // then have no year part.
    if (random() % 10) item.year = static_cast<std::uint16_t>(1950 + random() % 75);
    item.confidence = static_cast<std::uint8_t>(40 + random() % 61);
    item.hasArt = random() % 3 != 0;
    // At most 1729999999, so no item is newer than scanned_at.
    item.added = 1500000000 + static_cast<std::int64_t>(random() % 230000000);
    const std::string year = item.year ? fmt::format(" ({})", *item.year) : "";
    // Of every ten indexes, 0 to 6 are films and 7 to 9 series, which makes 7,000 and 3,000.
    if (i % 10 < 7) {
      item.kind = ItemKind::Film;
      item.id = fmt::format("f{:016x}", random());
      item.path = fmt::format("Films/{}{}/{}{}.mkv", item.title, year, item.title, year);
      item.size = 700000000 + random() % 20000000000;
      if (random() % 4) item.resolution = Resolution{1920, 1080};
      if (random() % 3 == 0) item.subtitles.push_back({*item.path + ".en.srt", "English"});
      if (random() % 6 == 0) item.subtitles.push_back({*item.path + ".fr.srt", "French"});
    } else {
      item.kind = ItemKind::Series;
      item.id = fmt::format("s{:016x}", random());
      const auto seasons = static_cast<std::uint16_t>(1 + random() % 5);
      for (std::uint16_t s = 1; s <= seasons; ++s) {
        Season season{s, {}};
        // Six to twelve episodes in one to five seasons, so about 3 * 9 = 27 per series and some
        // 81,000 in all.
        const auto episodes = static_cast<std::uint16_t>(6 + random() % 7);
        for (std::uint16_t e = 1; e <= episodes; ++e) {
          Episode episode;
          episode.number = e;
          episode.path = fmt::format("Series/{}/Season {:02}/{} S{:02}E{:02}.mkv", item.title, s, item.title, s, e);
          if (random() % 2) episode.title = stored_words(random, 3);
          episode.size = 200000000 + random() % 2000000000;
          // Up to 999,999 seconds before the item's own time, so no episode is newer than its
          // series.
          episode.added = item.added - static_cast<std::int64_t>(random() % 1000000);
          if (random() % 4) episode.resolution = Resolution{1280, 720};
          if (random() % 5 == 0) episode.subtitles.push_back({episode.path + ".srt", "Subtitles"});
          season.episodes.push_back(std::move(episode));
        }
        item.seasons.push_back(std::move(season));
      }
    }
    library.items.push_back(std::move(item));
  }
  return library;
}

inline host::Stored make_collections() {
  using namespace host;
  std::mt19937_64 random(11);
  Stored stored;
  stored.revision = 1733000000123;
  // The four lists share one generator, so the order of the fill calls below decides what each
  // gets.
  auto fill = [&](std::vector<MediaFile>& list, int count, const char* folder, const char* extension, bool sized) {
    for (int i = 0; i < count; ++i) {
      MediaFile file;
      // The index keeps paths distinct within a list even when the random words repeat.
      file.path = fmt::format("{}/{}/{:05} {}.{}", folder, stored_words(random, 3), i, stored_words(random, 4), extension);
      file.size = random() % 50000000;
      file.mtime = 1200000000 + static_cast<std::int64_t>(random() % 530000000);
      // Seven photos in eight get dimensions, 4032x3024 or 3024x4032. For the unsized lists the
      // test stops at `sized` and draws nothing.
      if (sized && random() % 8) {
        file.width = random() % 2 ? 4032 : 3024;
        file.height = *file.width == 4032 ? 3024 : 4032;
      }
      list.push_back(std::move(file));
    }
  };
  fill(stored.collections.videos, 50000, "Videos", "mp4", false);
  fill(stored.collections.music, 50000, "Music", "flac", false);
  fill(stored.collections.photos, 50000, "Photos", "jpg", true);
  fill(stored.collections.recent, 300, "Documents", "pdf", false);
  stored.collections.truncated = true;
  return stored;
}

// Built once per run.
inline const host::Library& stored_library() {
  static const host::Library value = make_library();
  return value;
}
// A first call inside a timed loop would time the building too; stores_bench calls both accessors
// in its round-trip check before the runs.
inline const host::Stored& stored_collections() {
  static const host::Stored value = make_collections();
  return value;
}

}  // namespace pellix::bench
