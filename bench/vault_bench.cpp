// The vault's file service: a ReadBatch stream of 10,000 small files against `tar -c | zstd -3` of
// the same folder (the goal is no slower than 1.5 times the reference), and a listing of a folder of
// 100,000 entries (entries per second).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellix/host/archive.h"
#include "pellix/host/files.h"
#include "pellix/host/state.h"
#include "ratio_reporter.h"

namespace fs = std::filesystem;
using namespace pellix::host;

namespace {

constexpr int small_files = 10'000;
constexpr int listed_entries = 100'000;

struct Folder {
  fs::path path;
  explicit Folder(std::string_view what) {
    path = fs::temp_directory_path() / fmt::format("pellix-vault-bench-{}-{}", what, ::getpid());
    fs::create_directories(path);
    path = fs::canonical(path);
  }
  ~Folder() {
    std::error_code error;
    fs::remove_all(path, error);
  }
};

// Small files of text-like content, a few hundred bytes to a few KiB each, in 100 folders.
struct SmallFiles : Folder {
  std::vector<std::string> paths;
  SmallFiles() : Folder("batch") {
    for (int i = 0; i < small_files; ++i) {
      auto rel = fmt::format("d{:02}/file-{:05}.txt", i % 100, i);
      fs::create_directories(path / rel.substr(0, 3));
      std::ofstream out(path / rel, std::ios::binary);
      for (int line = 0; line < 4 + i % 40; ++line) out << fmt::format("line {} of file {} says {}\n", line, i, i * line);
      paths.push_back(std::move(rel));
    }
  }
};

struct ManyEntries : Folder {
  ManyEntries() : Folder("list") {
    for (int i = 0; i < listed_entries; ++i) std::ofstream(path / fmt::format("entry-{:06}.mkv", i));
  }
};

SmallFiles& small() {
  static SmallFiles made;
  return made;
}

void BM_ReadBatch(benchmark::State& state) {
  auto& files = small();
  VaultRoot vault{files.path, "Bench", true};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto stream = build_archive(vault, files.paths, true, 3);
    if (!stream) state.SkipWithError("the archive failed");
    bytes = stream ? stream->size() : 0;
    benchmark::DoNotOptimize(stream);
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}

void BM_ReadBatchReference(benchmark::State& state) {
  auto& files = small();
  auto command = fmt::format("tar -c -C '{}' . | zstd -3 -q -c > /dev/null", files.path.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar or zstd failed");
  }
}

void BM_List(benchmark::State& state) {
  static ManyEntries folder;
  VaultRoot vault{folder.path, "Bench", true};
  for (auto _ : state) {
    auto entries = list_folder(vault, "");
    if (!entries || entries->size() != listed_entries) state.SkipWithError("the listing failed");
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(listed_entries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ReadBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBatchReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
