// The library scan task on a generated vault of 100,000 files in 5,000 folders (library on, no
// posters) against `find` over the same tree in the same run, and the time from 1,000 files copied
// into the vault to their arrival in the collections, counted from the end of the quiet time; and the
// time from 1,000 episodes renamed on disk to the library holding them under their new names, through
// the folder watcher, its resynchronise and the scan it asks for.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/server/start.h"
#include "pellix/host/vault/watch.h"
#include "pellix/testing/files.h"
#include "pellix/testing/vaults.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace std::chrono_literals;

constexpr int folder_count = 5000;
constexpr int files_per_folder = 20;
constexpr int arrival_count = 1000;
constexpr auto quiet_time = 500ms;

const fs::path& bench_root() {
  static const fs::path root = fs::temp_directory_path() / fmt::format("pellix-scan-bench-{}", ::getpid());
  return root;
}

const fs::path& vault_tree() {
  static const fs::path root = [] {
    fs::path root = bench_root() / "vault";
    pellix::testing::generate_vault(root, folder_count, files_per_folder);
    fs::create_directories(root / "Arrivals");
    return root;
  }();
  return root;
}

// A host serving the generated vault from a configuration folder of its own.
struct BenchHost {
  Runtime runtime{2, 4};
  HostRef state;
  BenchHost() {
    auto config = new_config("Bench Host");
    if (!config) std::abort();
    config->vault_path = vault_tree();
    config->library_enabled = true;
    config->posters = false;
    auto path = bench_root() / "cfg" / "host.json";
    if (!write_config(*config, path)) std::abort();
    HostOptions options;
    options.executor = runtime.executor();
    options.blocking = &runtime.blocking_pool();
    auto started = start_host(std::move(*config), path, std::move(options));
    if (!started) std::abort();
    state = std::move(*started);
  }
  ~BenchHost() {
    runtime.stop();
    state.reset();
  }
  std::shared_ptr<WatchHandle> watcher() {
    std::promise<std::shared_ptr<WatchHandle>> got;
    auto future = got.get_future();
    asio::co_spawn(runtime.executor(), wait_change_sender(*state),
                   [&](std::exception_ptr, std::shared_ptr<WatchHandle> w) { got.set_value(std::move(w)); });
    return future.get();
  }
  // The folder watcher, once the arrivals task follows its changes.
  std::shared_ptr<WatchHandle> watcher_with_arrivals() {
    auto w = watcher();
    if (!w) std::abort();
    spawn(state->executor, media::arrivals_task(state, quiet_time));
    while (w->changes().receiver_count() == 0) std::this_thread::sleep_for(1ms);
    return w;
  }
  void scan() {
    request_scan(state);
    // A pass is over once the flag is down again; the scan clock is reset so the next starts at once.
    while (state->library.scanning.load()) std::this_thread::sleep_for(1ms);
    *state->library.scan_clock.lock() = std::nullopt;
  }
};

void BM_ScanTask(benchmark::State& state) {
  vault_tree();
  BenchHost host;
  for (auto _ : state) host.scan();
  state.counters["items"] = static_cast<double>(host.state->library.index.lock()->items.size());
  state.counters["files/s"] =
      benchmark::Counter(double(folder_count) * files_per_folder, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanTaskReference(benchmark::State& state) {
  std::string command = fmt::format("find '{}' -printf '%s %T@ %p\\n' > /dev/null", vault_tree().string());
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  state.counters["files/s"] =
      benchmark::Counter(double(folder_count) * files_per_folder, benchmark::Counter::kIsIterationInvariantRate);
}

// Each round copies 1,000 photos into a folder of their own and tells the arrivals task of each,
// as the folder watcher does; the time counted runs from the end of the quiet time (shortened here,
// as it only adds a constant) to the moment the collections hold them all.
void BM_ArrivalsAfterQuiet(benchmark::State& state) {
  vault_tree();
  BenchHost host;
  host.scan();
  auto watcher = host.watcher_with_arrivals();
  int round = 0;
  double worst_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path folder = vault_tree() / "Arrivals" / fmt::format("round{}", round++);
    fs::create_directories(folder);
    // A batch this large is filed by a full scan; the throttle after the last round's scan is not
    // what is measured.
    *host.state->library.scan_clock.lock() = std::nullopt;
    state.ResumeTiming();
    std::string last;
    for (int i = 0; i < arrival_count; ++i) {
      auto name = fmt::format("p{:04}.jpg", i);
      pellix::testing::sparse_file(folder / name, 2048);
      last = fmt::format("Arrivals/{}/{}", folder.filename().string(), name);
      notify_change(*watcher, Change{Change::Kind::Created, last, {}, {}});
    }
    auto quiet_ends = std::chrono::steady_clock::now() + quiet_time;
    for (;;) {
      {
        auto collections = host.state->library.collections.lock();
        const auto& recent = collections->collections.photos;
        if (!recent.empty() && recent.front().path == last) break;
      }
      std::this_thread::sleep_for(100us);
    }
    auto after = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quiet_ends).count();
    worst_ms = std::max(worst_ms, after);
    state.SetIterationTime(std::max(after, 0.0) / 1000.0);
  }
  state.counters["worst_ms_after_quiet"] = worst_ms;
}


// Time shows as a ratio against BM_ScanTaskReference: each round renames 1,000 episodes on disk
// (back and forth between two names) and waits for the library to hold the last of them by its new
// name. Nothing is told by hand: the folder watcher sees the renames, and the arrivals task rescans.
void BM_RenamesOnDiskToLibrary(benchmark::State& state) {
  vault_tree();
  BenchHost host;
  host.scan();
  auto watcher = host.watcher_with_arrivals();
  std::vector<fs::path> episodes;
  for (auto it = fs::recursive_directory_iterator(vault_tree()); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".mkv" && it->path().filename().string().find(".1080p.") != std::string::npos)
      episodes.push_back(it->path());
  std::sort(episodes.begin(), episodes.end());
  if (episodes.size() < arrival_count) std::abort();
  episodes.resize(arrival_count);
  int round = 0;
  auto holds = [&](const std::string& name) {
    auto index = host.state->library.index.lock();
    for (const auto& item : index->items)
      for (const auto& season : item.seasons)
        for (const auto& episode : season.episodes)
          if (episode.path.ends_with(name)) return true;
    return false;
  };
  for (auto _ : state) {
    const bool there = round++ % 2 == 0;
    std::string last;
    *host.state->library.scan_clock.lock() = std::nullopt;
    for (auto& episode : episodes) {
      auto name = episode.filename().string();
      auto renamed = there ? name.replace(name.find(".1080p."), 7, ".720p.") : name;
      auto from = there ? episode : episode.parent_path() / name.replace(name.find(".1080p."), 7, ".720p.");
      auto to = there ? episode.parent_path() / renamed : episode;
      fs::rename(from, to);
      last = to.filename().string();
    }
    // Looked at seldom: the look holds the index's lock, which the scan needs too.
    while (!holds(last)) std::this_thread::sleep_for(50ms);
  }
  state.counters["renames"] = arrival_count;
}

BENCHMARK(BM_ScanTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ScanTaskReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ArrivalsAfterQuiet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RenamesOnDiskToLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  spdlog::set_level(spdlog::level::off);
  // No picture-size probes beside the scans: they would only disturb the timing.
  pellix::host::media::set_mpv_path("/nonexistent/libmpv.so.2");
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
