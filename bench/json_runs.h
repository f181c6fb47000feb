#pragma once
// The timed loops of the JSON benchmarks: reading and writing with the code measured, and
// nlohmann::json parsing and dumping the same bytes as the reference.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace pellix::bench {

// `parse(text)` answers an expected value; an error ends the run.
template <class Parse>
void read_with(benchmark::State& state, const std::string& text, Parse parse) {
  for (auto _ : state) {
    auto value = parse(text);
    if (!value) state.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// `write()` answers the text of the value that `text` holds.
template <class Write>
void write_with(benchmark::State& state, const std::string& text, Write write) {
  for (auto _ : state) {
    std::string out = write();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

inline void parse_reference(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

inline void dump_reference(benchmark::State& state, const std::string& text) {
  const auto value = nlohmann::ordered_json::parse(text);
  if (value.dump() != text) state.SkipWithError("the reference does not reproduce the bytes");
  for (auto _ : state) {
    auto out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace pellix::bench
