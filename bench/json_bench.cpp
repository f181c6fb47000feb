// The typed reader and writer against nlohmann::json parsing and dumping the same bytes, on the host's
// library index and collections store records (stored_records.h). At the end the ratios to the
// reference measured in the same run are printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "json_runs.h"
#include "pellix/json/json.h"
#include "ratio_reporter.h"
#include "stored_records.h"

namespace {

namespace json = pellix::json;
using pellix::host::Library;
using pellix::host::Stored;

// The text is built on the first call and kept for the whole run, so the benchmarks over it share
// one string and its size. It comes from the typed writer itself, which matters for
// dump_reference: that skips the run unless nlohmann's compact dump gives back exactly these
// bytes, member order included.
const std::string& library_text() {
  static const std::string text = json::write(pellix::bench::stored_library());
  return text;
}

const std::string& collections_text() {
  static const std::string text = json::write(pellix::bench::stored_collections());
  return text;
}

using pellix::bench::dump_reference;
using pellix::bench::parse_reference;

// T appears in no parameter, so callers must name it. The lambda hands read_with the expected
// value itself, and an error in it skips the run with its message.
template <class T>
void read_typed(benchmark::State& state, const std::string& text) {
  pellix::bench::read_with(state, text, [](const std::string& t) { return json::read<T>(t); });
}

template <class T>
void write_typed(benchmark::State& state, const std::string& text) {
  // Parsed once, ahead of the timed loop, so only writing is measured. The lambda below may hold
  // the value by reference because write_with finishes before this function returns.
  const T value = json::read<T>(text).value();
  pellix::bench::write_with(state, text, [&value] { return json::write(value); });
}

// A typed run and its reference get the same string, so their bytes per second count equal input.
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
  // Asking for the sizes also builds both texts here, so no benchmark pays for building them.
  fmt::print("library index {} bytes, collections {} bytes\n", library_text().size(), collections_text().size());
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
