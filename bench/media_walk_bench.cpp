// The vault walk against `find` over the same tree, and photo header reads against `vipsheader` on
// the same files, both in the same run (warm cache). The walk lists, groups and collects a generated
// vault of 100,000 files in 5,000 folders (sparse files; every 40th a large video that becomes a
// library candidate); the photo run reads 20,000 JPEG headers. At the end the rates relative to the
// references are printed. With PELLIX_WALK_TREE=<folder> the full scan's walk (catalog and all) also
// runs over that folder against `find -printf '%s %T@'`, as bench/program_walk asks for its trees.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <spdlog/spdlog.h>
#include <vips/vips.h>

#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/file_system.h"
#include "pellix/testing/vaults.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::media;

constexpr int folder_count = 5000;
constexpr int files_per_folder = 20;
constexpr int photo_count = 20000;

const fs::path& bench_root() {
  static const fs::path root = fs::temp_directory_path() / fmt::format("pellix-walk-bench-{}", ::getpid());
  return root;
}

// Show folders with seasons, film folders and plain folders of music and documents.
const fs::path& vault_tree() {
  static const fs::path root = [] {
    fs::path root = bench_root() / "vault";
    pellix::testing::generate_vault(root, folder_count, files_per_folder);
    return root;
  }();
  return root;
}

const fs::path& photo_folder() {
  static const fs::path folder = [] {
    fs::path folder = bench_root() / "photos";
    fs::create_directories(folder);
    if (!start_imaging()) std::abort();
    VipsImage* image = nullptr;
    if (vips_black(&image, 640, 480, "bands", 3, nullptr) != 0) std::abort();
    vips_image_set_int(image, VIPS_META_ORIENTATION, 6);
    fs::path first = folder / "p00000.jpg";
    if (vips_image_write_to_file(image, first.c_str(), nullptr) != 0) std::abort();
    g_object_unref(image);
    for (int i = 1; i < photo_count; ++i) fs::copy_file(first, folder / fmt::format("p{:05}.jpg", i));
    return folder;
  }();
  return folder;
}

void run_command(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_WalkAndGroup(benchmark::State& state) {
  const pellix::host::Vault vault(
      pellix::host::VaultRoot(fs::canonical(vault_tree()), "Vault", pellix::platform::system_files()));
  std::size_t items = 0;
  for (auto _ : state) {
    auto outcome = walk_vault(vault, scan_folder_limit, scan_time_limit, nullptr, true, 1'700'000'000, [] { return true; });
    items = outcome.items.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["files/s"] = benchmark::Counter(double(folder_count) * files_per_folder, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WalkAndGroupReference(benchmark::State& state) {
  std::string command = fmt::format("find '{}' -printf '%s %T@ %p\\n' > /dev/null", vault_tree().string());
  for (auto _ : state) run_command(state, command);
  state.counters["files/s"] = benchmark::Counter(double(folder_count) * files_per_folder, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PhotoHeaders(benchmark::State& state) {
  // Each found and opened as the collections pass does, beneath a vault of their folder.
  const pellix::host::Vault vault(
      pellix::host::VaultRoot(fs::canonical(photo_folder()), "Photos", pellix::platform::system_files()));
  std::vector<std::string> photos;
  for (int i = 0; i < photo_count; ++i) photos.push_back(fmt::format("p{:05}.jpg", i));
  for (auto _ : state) {
    for (const auto& photo : photos) {
      auto size = [&]() -> std::optional<PictureSize> {
        auto found = vault.find(photo, pellix::host::LastLink::Follow);
        if (!found) return std::nullopt;
        auto file = vault.open_regular(*found);
        if (!file) return std::nullopt;
        auto input = MediaInput::of(std::move(*file));
        return input ? image_dimensions(*input) : std::nullopt;
      }();
      if (!size || size->width != 480) state.SkipWithError("a photo header did not read");
      benchmark::DoNotOptimize(size);
    }
  }
  state.counters["headers/s"] = benchmark::Counter(photo_count, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PhotoHeadersReference(benchmark::State& state) {
  std::string command = fmt::format("cd '{}' && ls | xargs vipsheader > /dev/null", photo_folder().string());
  for (auto _ : state) run_command(state, command);
  state.counters["headers/s"] = benchmark::Counter(photo_count, benchmark::Counter::kIsIterationInvariantRate);
}

// The walk as the full scan runs it, over a tree made elsewhere: the vault held open as the host
// holds it, and a blocking pool of the host's size for the readers that list ahead of the walk.
void BM_WalkTree(benchmark::State& state, const fs::path& tree) {
  auto vault = check_vault_path(tree, "Vault", pellix::platform::system_files());
  if (!vault) return state.SkipWithError("the tree is no folder");
  asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  std::size_t items = 0;
  for (auto _ : state) {
    auto outcome = rescan_job(pellix::host::Vault(*vault), [] { return true; }, true, 1'700'000'000, &pool);
    items = outcome.items.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_WalkTreeReference(benchmark::State& state, const fs::path& tree) {
  std::string command = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", tree.string());
  for (auto _ : state) run_command(state, command);
}

BENCHMARK(BM_WalkAndGroup)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->UseRealTime();
BENCHMARK(BM_WalkAndGroupReference)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->UseRealTime();
BENCHMARK(BM_PhotoHeaders)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->UseRealTime();
BENCHMARK(BM_PhotoHeadersReference)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (const char* tree = std::getenv("PELLIX_WALK_TREE")) {
    for (auto* run : {&BM_WalkTree, &BM_WalkTreeReference}) {
      const char* name = run == &BM_WalkTree ? "BM_WalkTree" : "BM_WalkTreeReference";
      benchmark::RegisterBenchmark(name, run, fs::path(tree))
          ->Unit(benchmark::kMillisecond)
          ->MinWarmUpTime(0.5)
          ->UseRealTime();
    }
  }
  // The walk's log lines would only slow the run down.
  spdlog::set_level(spdlog::level::off);
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
