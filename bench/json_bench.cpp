// The typed reader and writer against nlohmann::json parsing and dumping the same bytes, on records
// shaped like the library index (10,000 films and series) and the collections store (4 x 50,000
// files). At the end the ratios to the reference measured in the same run are printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pellix/json/json.h"
#include "json_runs.h"
#include "ratio_reporter.h"

namespace {

namespace json = pellix::json;

enum class ItemKind { Film, Series };

}  // namespace

template <>
struct pellix::json::EnumTexts<ItemKind> {
  static constexpr EnumText<ItemKind> texts[] = {{ItemKind::Film, "film"}, {ItemKind::Series, "series"}};
};

namespace {

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Resolution", field("width", &Resolution::width), field("height", &Resolution::height));
  }
};

struct SubtitleTrack {
  std::string path;
  std::string label;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SubtitleTrack", field("path", &SubtitleTrack::path), field("label", &SubtitleTrack::label));
  }
};

struct Episode {
  std::uint16_t number = 0;
  std::string path;
  std::optional<std::string> title;
  std::uint64_t size = 0;
  std::int64_t added = 0;
  std::vector<SubtitleTrack> subtitles;
  std::optional<Resolution> resolution;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Episode", field("number", &Episode::number), field("path", &Episode::path),
                  field("title", &Episode::title, OmitAbsent | Defaulted), field("size", &Episode::size, Defaulted),
                  field("added", &Episode::added, Defaulted),
                  field("subtitles", &Episode::subtitles, OmitEmpty | Defaulted),
                  field("resolution", &Episode::resolution, OmitAbsent | Defaulted));
  }
};

struct Season {
  std::uint16_t number = 0;
  std::vector<Episode> episodes;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Season", field("number", &Season::number), field("episodes", &Season::episodes));
  }
};

struct LibraryItem {
  std::string id;
  ItemKind kind = ItemKind::Film;
  std::string title;
  std::optional<std::uint16_t> year;
  std::optional<std::string> path;
  std::uint64_t size = 0;
  std::int64_t added = 0;
  std::vector<Season> seasons;
  std::uint8_t confidence = 0;
  std::vector<SubtitleTrack> subtitles;
  bool hasArt = false;
  std::optional<Resolution> resolution;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("LibraryItem", field("id", &LibraryItem::id), field("kind", &LibraryItem::kind),
                  field("title", &LibraryItem::title), field("year", &LibraryItem::year, OmitAbsent | Defaulted),
                  field("path", &LibraryItem::path, OmitAbsent | Defaulted),
                  field("size", &LibraryItem::size, Defaulted), field("added", &LibraryItem::added, Defaulted),
                  field("seasons", &LibraryItem::seasons, Defaulted),
                  field("confidence", &LibraryItem::confidence, Defaulted),
                  field("subtitles", &LibraryItem::subtitles, OmitEmpty | Defaulted),
                  field("hasArt", &LibraryItem::hasArt, Defaulted),
                  field("resolution", &LibraryItem::resolution, OmitAbsent | Defaulted));
  }
};

struct Library {
  std::uint64_t revision = 0;
  std::vector<LibraryItem> items;
  std::int64_t scanned_at = 0;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Library", field("revision", &Library::revision, Defaulted),
                  field("items", &Library::items, Defaulted), field("scanned_at", &Library::scanned_at, Defaulted));
  }
};

struct MediaFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("MediaFile", field("path", &MediaFile::path), field("size", &MediaFile::size),
                  field("mtime", &MediaFile::mtime), field("width", &MediaFile::width, OmitAbsent | Defaulted),
                  field("height", &MediaFile::height, OmitAbsent | Defaulted));
  }
};

struct Collections {
  std::vector<MediaFile> videos, music, photos, recent;
  bool truncated = false;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Collections", field("videos", &Collections::videos, Defaulted),
                  field("music", &Collections::music, Defaulted), field("photos", &Collections::photos, Defaulted),
                  field("recent", &Collections::recent, Defaulted),
                  field("truncated", &Collections::truncated, Defaulted));
  }
};

struct Stored {
  std::uint64_t revision = 0;
  Collections collections;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Stored", field("revision", &Stored::revision, Defaulted),
                  field("collections", &Stored::collections, Defaulted));
  }
};

std::string title_of(std::mt19937_64& random) {
  static const char* const words[] = {"The", "Last", "Night", "Red", "River", "Of", "Stars", "Garden", "Winter",
                                      "Crossing", "Silent", "Empire", "Café", "Ghost", "Harbour", "Long", "Way"};
  std::string title;
  const int n = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < n; ++i) {
    if (i) title += ' ';
    title += words[random() % std::size(words)];
  }
  return title;
}

Library make_library() {
  std::mt19937_64 random(7);
  Library library{1733000000000, {}, 1733000000};
  for (int i = 0; i < 10000; ++i) {
    LibraryItem item;
    item.title = title_of(random);
    item.year = static_cast<std::uint16_t>(1950 + random() % 75);
    item.confidence = static_cast<std::uint8_t>(60 + random() % 41);
    item.hasArt = random() % 2 == 0;
    item.added = 1600000000 + static_cast<std::int64_t>(random() % 100000000);
    if (i % 5 != 0) {
      item.kind = ItemKind::Film;
      item.id = fmt::format("f{:016x}", random());
      item.path = fmt::format("Films/{} ({})/{}.{}.1080p.mkv", item.title, *item.year, item.title, *item.year);
      item.size = 1000000000 + random() % 9000000000;
      item.resolution = Resolution{1920, 1080};
      if (i % 3 == 0) item.subtitles.push_back({*item.path + ".en.srt", "English"});
    } else {
      item.kind = ItemKind::Series;
      item.id = fmt::format("s{:016x}", random());
      for (std::uint16_t s = 1; s <= 2; ++s) {
        Season season{s, {}};
        for (std::uint16_t e = 1; e <= 4; ++e) {
          Episode episode;
          episode.number = e;
          episode.path = fmt::format("Series/{}/Season {:02}/{} S{:02}E{:02}.mkv", item.title, s, item.title, s, e);
          if (e % 2) episode.title = title_of(random);
          episode.size = 300000000 + random() % 900000000;
          episode.added = item.added;
          episode.resolution = Resolution{1280, 720};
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
  Stored stored{1733000000123, {}};
  auto fill = [&](std::vector<MediaFile>& list, const char* folder, const char* extension, bool sized) {
    for (int i = 0; i < 50000; ++i) {
      MediaFile file;
      file.path = fmt::format("{}/{}/{:05} {}.{}", folder, title_of(random), i, title_of(random), extension);
      file.size = random() % 50000000;
      file.mtime = 1500000000 + static_cast<std::int64_t>(random() % 200000000);
      if (sized) {
        file.width = 4032;
        file.height = 3024;
      }
      list.push_back(std::move(file));
    }
  };
  fill(stored.collections.videos, "Videos", "mp4", false);
  fill(stored.collections.music, "Music", "flac", false);
  fill(stored.collections.photos, "Photos", "jpg", true);
  fill(stored.collections.recent, "Recent", "txt", false);
  stored.collections.truncated = true;
  return stored;
}

const std::string& library_text() {
  static const std::string text = json::write(make_library());
  return text;
}

const std::string& collections_text() {
  static const std::string text = json::write(make_collections());
  return text;
}

using pellix::bench::dump_reference;
using pellix::bench::parse_reference;

template <class T>
void read_typed(benchmark::State& state, const std::string& text) {
  pellix::bench::read_with(state, text, [](const std::string& t) { return json::read<T>(t); });
}

template <class T>
void write_typed(benchmark::State& state, const std::string& text) {
  const T value = json::read<T>(text).value();
  pellix::bench::write_with(state, text, [&value] { return json::write(value); });
}

void BM_LibraryRead(benchmark::State& s) { read_typed<Library>(s, library_text()); }
void BM_LibraryReadReference(benchmark::State& s) { parse_reference(s, library_text()); }
void BM_LibraryWrite(benchmark::State& s) { write_typed<Library>(s, library_text()); }
void BM_LibraryWriteReference(benchmark::State& s) { dump_reference(s, library_text()); }
void BM_CollectionsRead(benchmark::State& s) { read_typed<Stored>(s, collections_text()); }
void BM_CollectionsReadReference(benchmark::State& s) { parse_reference(s, collections_text()); }
void BM_CollectionsWrite(benchmark::State& s) { write_typed<Stored>(s, collections_text()); }
void BM_CollectionsWriteReference(benchmark::State& s) { dump_reference(s, collections_text()); }

BENCHMARK(BM_LibraryRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryReadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryWriteReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsReadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsWriteReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fmt::print("library index {} bytes, collections {} bytes\n", library_text().size(), collections_text().size());
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
