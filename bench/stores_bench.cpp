// The host's own store texts (the library index and the collections store of stored_records.h) against
// nlohmann::json parsing and dumping the same bytes. The ratios to the reference measured in the same
// run are printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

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
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
