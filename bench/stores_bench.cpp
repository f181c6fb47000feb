// The host's own store texts (the library index and the collections store of stored_records.h) against
// nlohmann::json parsing and dumping the same bytes; and a Progress update and a Stars list on a host
// whose stores are at their byte bounds, each against replacing its file's bytes as one plain file
// (written, flushed, renamed, its folder flushed) in the same folder. The ratios to the reference
// measured in the same run are printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pellix/host/core/progress.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/stars.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/start.h"
#include "pellix/platform/files.h"

#include "json_runs.h"
#include "ratio_reporter.h"
#include "stored_records.h"

namespace {

using namespace pellix::host;
namespace json = pellix::json;

using pellix::bench::stored_collections;
using pellix::bench::stored_library;

const std::string& library_text() {
  static const std::string text = library_index_text(stored_library());
  return text;
}
const std::string& collections_text() {
  static const std::string text = json::write(stored_collections());
  return text;
}

using pellix::bench::dump_reference;
using pellix::bench::parse_reference;
using pellix::bench::read_with;
using pellix::bench::write_with;

void BM_LibraryIndexRead(benchmark::State& s) { read_with(s, library_text(), parse_library_index); }
void BM_LibraryIndexReadReference(benchmark::State& s) { parse_reference(s, library_text()); }
void BM_LibraryIndexWrite(benchmark::State& s) {
  write_with(s, library_text(), [] { return library_index_text(stored_library()); });
}
void BM_LibraryIndexWriteReference(benchmark::State& s) { dump_reference(s, library_text()); }
void BM_CollectionsStoreRead(benchmark::State& s) { read_with(s, collections_text(), parse_collections_store); }
void BM_CollectionsStoreReadReference(benchmark::State& s) { parse_reference(s, collections_text()); }
void BM_CollectionsStoreWrite(benchmark::State& s) {
  write_with(s, collections_text(), [] { return json::write(stored_collections()); });
}
void BM_CollectionsStoreWriteReference(benchmark::State& s) { dump_reference(s, collections_text()); }

// A host serving an empty vault, with one viewer's 2000 positions and one profile's 5000 stars whose
// paths are as long as it takes to bring each store to its bound, as a read-only device can.
struct StoresAtBound {
  std::filesystem::path folder;
  HostRef host;
  std::string viewer = "phone";
  std::int64_t now = 1'700'000'000;
  std::vector<Star> stars;

  StoresAtBound() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-stores-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(folder / "vault");
    auto config = new_config("Bench").value();
    config.vault_path = folder / "vault";
    (void)write_config(config, folder / "host.json");
    host = start_host(config, folder / "host.json").value();
    {
      auto progress = host->profiles.progress.lock();
      for (std::size_t i = 0; i < max_positions_per_viewer; ++i) store_watched(progress->store, viewer, position(i), now++);
    }
    save_progress(*host);
    const auto star_path_bytes = (stars_store_bytes / max_stars - star_fixed_bytes - 12) / 2;
    for (std::size_t i = 0; i < max_stars; ++i)
      stars.push_back({long_path(i, star_path_bytes), long_path(i, star_path_bytes), "video"});
    (void)exchange_stars(*host, "0123456789abcdef", stars);
  }
  ~StoresAtBound() {
    host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static std::string long_path(std::size_t i, std::size_t bytes) {
    auto path = fmt::format("Films/{:06}/", i);
    path.resize(bytes - 4, 'x');
    return path + ".mkv";
  }
  static Watched position(std::size_t i) {
    // Beside its path twice a position's record as written takes about a hundred bytes.
    constexpr auto path_bytes = (progress_store_bytes / max_positions_per_viewer - 100) / 2;
    return {long_path(i, path_bytes), 0.5, 1200.5, 5400.25, 0};
  }
  std::filesystem::path file(std::string_view stem) const {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(stem) && entry.path().extension() == ".json") return entry.path();
    return {};
  }
};

// Made by main before the runs, and let go after them while the runtime still runs.
std::unique_ptr<StoresAtBound> at_bound;
StoresAtBound& stores_at_bound() { return *at_bound; }

void replace_as_one_file(benchmark::State& s, const std::filesystem::path& file) {
  const auto bytes = pellix::platform::read_whole_file(file).value();
  const auto target = file.parent_path() / "reference.json";
  for (auto _ : s) {
    if (!pellix::platform::replace_whole(file.parent_path() / "reference.tmp", target, bytes)) s.SkipWithError("no replace");
  }
  s.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
}

// Each update a new position, so that the oldest leaves.
void BM_ProgressUpdateAtBound(benchmark::State& s) {
  auto& stores = stores_at_bound();
  std::size_t next = max_positions_per_viewer;
  for (auto _ : s) {
    auto listed = record_progress(*stores.host, stores.position(next++), std::nullopt, stores.viewer);
    benchmark::DoNotOptimize(listed);
  }
  s.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(stores.file("watched-"))) / (1 << 20);
}
void BM_ProgressUpdateAtBoundReference(benchmark::State& s) { replace_as_one_file(s, stores_at_bound().file("watched-")); }

void BM_StarsListAtBound(benchmark::State& s) {
  auto& stores = stores_at_bound();
  for (auto _ : s) {
    auto listed = exchange_stars(*stores.host, "0123456789abcdef", stores.stars);
    benchmark::DoNotOptimize(listed);
  }
  s.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(stores.file("stars-"))) / (1 << 20);
}
void BM_StarsListAtBoundReference(benchmark::State& s) { replace_as_one_file(s, stores_at_bound().file("stars-")); }

BENCHMARK(BM_LibraryIndexRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexReadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexWriteReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreReadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionsStoreWriteReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressUpdateAtBound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgressUpdateAtBoundReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StarsListAtBound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StarsListAtBoundReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The records must give back what they were built from, or the timings mean nothing.
  if (parse_library_index(library_text()).value() != stored_library() ||
      parse_collections_store(collections_text()).value() != stored_collections()) {
    fmt::print(stderr, "the records do not round-trip\n");
    return 1;
  }
  std::size_t episodes = 0;
  for (const auto& item : stored_library().items) {
    for (const auto& season : item.seasons) episodes += season.episodes.size();
  }
  fmt::print("library index: {} items, {} episodes, {} bytes; collections store: {} bytes\n", stored_library().items.size(),
             episodes, library_text().size(), collections_text().size());
  at_bound = std::make_unique<StoresAtBound>();
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  at_bound.reset();
  benchmark::Shutdown();
  return 0;
}
