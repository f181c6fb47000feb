// The host's own records against nlohmann::json parsing and dumping the same bytes: a real-sized
// library index (7,000 films and 3,000 series with their seasons and episodes) and a collections
// store at its limits (50,000 videos, music files and photos, 300 recent files). The ratios to the
// reference measured in the same run are printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/index_store.h"
#include "json_runs.h"
#include "ratio_reporter.h"

namespace {

using namespace pellix::host;
using namespace pellix::host::media;
namespace json = pellix::json;

std::string words(std::mt19937_64& random, int most) {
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

Library make_library() {
  std::mt19937_64 random(7);
  Library library;
  library.revision = 1733000000000;
  library.scanned_at = 1733000000;
  for (int i = 0; i < 10000; ++i) {
    LibraryItem item;
    item.title = words(random, 4);
    if (random() % 10) item.year = static_cast<std::uint16_t>(1950 + random() % 75);
    item.confidence = static_cast<std::uint8_t>(40 + random() % 61);
    item.hasArt = random() % 3 != 0;
    item.added = 1500000000 + static_cast<std::int64_t>(random() % 230000000);
    const std::string year = item.year ? fmt::format(" ({})", *item.year) : "";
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
        const auto episodes = static_cast<std::uint16_t>(6 + random() % 7);
        for (std::uint16_t e = 1; e <= episodes; ++e) {
          Episode episode;
          episode.number = e;
          episode.path = fmt::format("Series/{}/Season {:02}/{} S{:02}E{:02}.mkv", item.title, s, item.title, s, e);
          if (random() % 2) episode.title = words(random, 3);
          episode.size = 200000000 + random() % 2000000000;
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

Stored make_collections() {
  std::mt19937_64 random(11);
  Stored stored;
  stored.revision = 1733000000123;
  auto fill = [&](std::vector<MediaFile>& list, int count, const char* folder, const char* extension, bool sized) {
    for (int i = 0; i < count; ++i) {
      MediaFile file;
      file.path = fmt::format("{}/{}/{:05} {}.{}", folder, words(random, 3), i, words(random, 4), extension);
      file.size = random() % 50000000;
      file.mtime = 1200000000 + static_cast<std::int64_t>(random() % 530000000);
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

const Library& library() {
  static const Library value = make_library();
  return value;
}
const std::string& library_text() {
  static const std::string text = library_index_text(library());
  return text;
}
const Stored& collections() {
  static const Stored value = make_collections();
  return value;
}
const std::string& collections_text() {
  static const std::string text = json::write(collections());
  return text;
}

using pellix::bench::dump_reference;
using pellix::bench::parse_reference;
using pellix::bench::read_with;
using pellix::bench::write_with;

void BM_LibraryIndexRead(benchmark::State& s) { read_with(s, library_text(), parse_library_index); }
void BM_LibraryIndexReadReference(benchmark::State& s) { parse_reference(s, library_text()); }
void BM_LibraryIndexWrite(benchmark::State& s) {
  write_with(s, library_text(), [] { return library_index_text(library()); });
}
void BM_LibraryIndexWriteReference(benchmark::State& s) { dump_reference(s, library_text()); }
void BM_CollectionsStoreRead(benchmark::State& s) { read_with(s, collections_text(), parse_collections_store); }
void BM_CollectionsStoreReadReference(benchmark::State& s) { parse_reference(s, collections_text()); }
void BM_CollectionsStoreWrite(benchmark::State& s) {
  write_with(s, collections_text(), [] { return json::write(collections()); });
}
void BM_CollectionsStoreWriteReference(benchmark::State& s) { dump_reference(s, collections_text()); }

BENCHMARK(BM_LibraryIndexRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexReadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexWriteReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreReadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreWriteReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The records must give back what they were built from, or the timings mean nothing.
  if (parse_library_index(library_text()).value() != library() ||
      parse_collections_store(collections_text()).value() != collections()) {
    fmt::print(stderr, "the records do not round-trip\n");
    return 1;
  }
  std::size_t episodes = 0;
  for (const auto& item : library().items) {
    for (const auto& season : item.seasons) episodes += season.episodes.size();
  }
  fmt::print("library index: {} items, {} episodes, {} bytes; collections store: {} bytes\n", library().items.size(),
             episodes, library_text().size(), collections_text().size());
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
