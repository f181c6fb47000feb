// Video conversion: the real measurement of this computer, then, independently, N parallel ffmpeg
// conversions of the same sample on the processor for N = 1 to 6 with the real-time multiple of the
// slowest of each batch; the measured number at once should be the largest N that keeps 1.15x real
// time, give or take one. Last, the host's own processor time beside ffmpeg's for live conversions
// pumped block by block to a socket (goal: under 2 % of one core per real-time stream).
//
// Takes minutes. The 4K sample is kept in $PELLIX_BENCH_DIR (default: a folder in the temporary
// folder), so a second run skips making it.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/runtime.h"

namespace fs = std::filesystem;
using namespace pellix::host;

namespace {

constexpr Route software{Route::Kind::Software, Vendor::Nvidia};

fs::path bench_dir() {
  if (const char* dir = std::getenv("PELLIX_BENCH_DIR")) return dir;
  return fs::temp_directory_path() / "pellix-convert-bench";
}

Runtime& runtime() {
  static Runtime rt(2, 2);
  return rt;
}

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(runtime().executor(), std::move(task), asio::use_future).get();
}

Converter& converter() {
  static Converter c(bench_dir());
  return c;
}

std::optional<Measured> measured;
std::map<std::uint32_t, double> batch_speed;  // N -> real-time multiple of the slowest job

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Measurement(benchmark::State& state) {
  for (auto _ : state) {
    auto m = run(measure(converter()));
    if (!m) {
      state.SkipWithError(m.error().c_str());
      return;
    }
    measured = *m;
    state.counters["atOnce"] = m->atOnce;
    state.counters["xRealTime"] = m->speed.value();
  }
}
BENCHMARK(BM_Measurement)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SoftwareAtOnce(benchmark::State& state) {
  auto setup = run(converter_setup(converter()));
  auto sample = bench_dir() / "converter" / "sample-4k-hevc10.mkv";
  if (!setup.ffmpeg || !fs::exists(sample)) {
    state.SkipWithError("no ffmpeg or no sample");
    return;
  }
  auto k = static_cast<std::uint32_t>(state.range(0));
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  for (auto _ : state) {
    auto speed = run(run_sample_conversions(*setup.ffmpeg, sample, software, k, clock, std::chrono::minutes(10)));
    if (!speed) {
      state.SkipWithError(speed.error().c_str());
      return;
    }
    batch_speed[k] = *speed;
    state.counters["xRealTime"] = *speed;
  }
}
BENCHMARK(BM_SoftwareAtOnce)->DenseRange(1, 6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

using Socket = asio::local::stream_protocol::socket;

// Pumps one live conversion of the sample into a socket until it ends; the video's seconds.
asio::awaitable<std::expected<double, std::string>> pump_one(Socket& out, Socket& idle) {
  ConversionRequest request;
  request.file = bench_dir() / "converter" / "sample-4k-hevc10.mkv";
  request.key = "bench";
  auto live = co_await run_conversion(converter(), request);
  if (!live) co_return std::unexpected(live.error().text());
  DeviceInputs device(
      idle.get_executor(),
      [&idle]() -> asio::awaitable<DeviceInput> {
        char byte;
        auto [ec, n] =
            co_await idle.async_read_some(asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
        co_return DeviceInput{n == 1 ? std::error_code() : ec};
      },
      [&idle] { idle.cancel(); });
  std::expected<double, std::string> outcome = sample_seconds;
  for (;;) {
    auto step = co_await pump_conversion(*live, device);
    if (step.index() == 1) {
      outcome = std::unexpected(std::string("the idle device spoke"));
      break;
    }
    auto& event = std::get<0>(step).value;
    if (auto* o = std::get_if<ConversionEvent::Output>(&event)) {
      co_await asio::async_write(out, asio::buffer(o->block), asio::use_awaitable);
      continue;
    }
    if (auto* e = std::get_if<ConversionEvent::Error>(&event)) outcome = std::unexpected(e->text);
    break;
  }
  co_await device.finish();
  co_return outcome;
}

void BM_HostOverheadPerStream(benchmark::State& state) {
  if (!fs::exists(bench_dir() / "converter" / "sample-4k-hevc10.mkv")) {
    state.SkipWithError("no sample");
    return;
  }
  auto& ctx = runtime();
  Socket out(ctx.executor()), sink(ctx.executor()), idle(ctx.executor()), idle_peer(ctx.executor());
  asio::local::connect_pair(out, sink);
  asio::local::connect_pair(idle, idle_peer);
  // The device's side only takes the bytes in.
  std::thread drain([fd = sink.native_handle()] {
    std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  double video = 0;
  auto host_before = cpu_seconds(RUSAGE_SELF);
  auto ffmpeg_before = cpu_seconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto seconds = run(pump_one(out, idle));
    if (!seconds) {
      state.SkipWithError(seconds.error().c_str());
      break;
    }
    video += *seconds;
  }
  auto host = cpu_seconds(RUSAGE_SELF) - host_before;
  auto ffmpeg = cpu_seconds(RUSAGE_CHILDREN) - ffmpeg_before;
  std::error_code ignored;
  out.shutdown(Socket::shutdown_both, ignored);
  drain.join();
  if (video > 0) {
    // Processor time per second of video: the share of one core a stream at real time takes.
    state.counters["hostCorePct"] = host / video * 100;
    state.counters["ffmpegCorePct"] = ffmpeg / video * 100;
  }
}
BENCHMARK(BM_HostOverheadPerStream)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (measured) {
    std::uint32_t keeps = 0;
    for (const auto& [k, speed] : batch_speed) {
      if (speed >= keep_up_speed && k == keeps + 1) keeps = k;
    }
    auto gap = static_cast<int>(measured->atOnce) - static_cast<int>(keeps);
    fmt::print("measured {} at once on {}; the batches keep {:.2f}x real time up to {} at once: {}\n",
               measured->atOnce, measured->by, keep_up_speed, keeps,
               (gap >= -1 && gap <= 1) ? "within one" : "MORE THAN ONE APART");
  }
  return 0;
}
