// The conversion measurement: how many live conversions at once this computer keeps at real time.

#include <cmath>
#include <system_error>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// One way to make the sample. make_sample turns all six entries of args into strings, so each row
// must fill the array: a slot left out would be a null pointer there.
struct SampleEncoder {
  const char* name;
  const char* args[6];
};
// make_sample tries these from first to last and stops at the first that works, so the three
// hardware encoders get their turn before libx265 on the processor. All four ask for 10-bit video,
// in the pixel format that the encoder takes.
constexpr SampleEncoder sample_encoders[] = {
    {"hevc_nvenc", {"-c:v", "hevc_nvenc", "-profile:v", "main10", "-pix_fmt", "p010le"}},
    {"hevc_qsv", {"-c:v", "hevc_qsv", "-profile:v", "main10", "-pix_fmt", "p010le"}},
    {"hevc_amf", {"-c:v", "hevc_amf", "-profile:v", "main10", "-pix_fmt", "p010le"}},
    {"libx265", {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"}},
};

// Seconds of video that one timed conversion handles: the sample, read 1 + sample_loops times.
constexpr double seconds_per_run = sample_seconds * (1 + sample_loops);

// Owns the measuring flag from a successful swap until the measurement ends, whichever way.
struct MeasuringFlag {
  // Held by reference, so the atomic must outlive the measurement.
  std::atomic<bool>& flag;
  ~MeasuringFlag() { flag.store(false); }
};

}  // namespace

// Gives the path of the sample, encoding it only if no earlier call left one. The encoders write
// to the ".part" name and the file is renamed after a successful exit, so an encode that was cut
// short is never taken for the sample.
asio::awaitable<std::expected<fs::path, std::string>> make_sample(const fs::path& ffmpeg, const fs::path& data_dir,
                                                                 std::chrono::nanoseconds limit) {
  auto folder = data_dir / "converter";
  auto sample = folder / "sample-4k-hevc10.mkv";
  auto part = folder / "sample-4k-hevc10.part.mkv";
  std::error_code ec;
  // A missing file sets ec and an empty one has size 0; both fall through to a new encode.
  if (auto size = fs::file_size(sample, ec); !ec && size > 0) co_return sample;
  fs::create_directories(folder, ec);
  if (ec) co_return std::unexpected(fmt::format("could not make {}: {}", folder.string(), ec.message()));

  auto ex = co_await asio::this_coro::executor;
  for (const auto& encoder : sample_encoders) {
    auto command = ffmpeg_command(ffmpeg);
    command.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=3840x2160:rate=24000/1001,noise=alls=12:allf=t+u", "-t",
                    fmt::format("{}", sample_seconds)};
    command.args.insert(command.args.end(), std::begin(encoder.args), std::end(encoder.args));
    command.args.insert(command.args.end(), {"-b:v", "20M", "-f", "matroska", part.string()});
    command.out = platform::Stdio::Null;
    command.err = platform::Stdio::Null;
    // ffmpeg_command leaves this off. Here an encode that outlasts the limit must die when child
    // goes out of scope at the continue, or it would still be writing to part while the next
    // encoder starts.
    command.kill_on_drop = true;
    auto child = platform::Child::spawn(ex, command);
    if (!child) continue;
    auto ended = co_await child->wait_for(limit);
    if (!ended || !*ended || !(*ended)->success()) continue;
    // If the rename fails, the loop simply goes on with the next encoder.
    fs::rename(part, sample, ec);
    if (!ec) co_return sample;
  }
  // Clears what a failed encode may have left. The result in ec is not looked at, since the call
  // fails either way.
  fs::remove(part, ec);
  co_return std::unexpected(std::string("no HEVC encoder here could make the sample"));
}

// Starts k equal conversions together and gives the speed that each of them reached, not their
// sum: the video length of one run divided by the time until the last has ended. With 60 seconds
// of video and 20 seconds on the clock the speed is 3.0, whatever k is.
asio::awaitable<std::expected<double, std::string>> run_sample_conversions(
    const fs::path& ffmpeg, const fs::path& sample, Route route, std::uint32_t k,
    const std::function<std::chrono::steady_clock::time_point()>& clock, std::chrono::nanoseconds limit) {
  auto args = ffmpeg_args(route, sample, 0, false);
  auto input = std::find(args.begin(), args.end(), "-i");
  if (input == args.end()) co_return std::unexpected(std::string("no input"));
  // ffmpeg applies an option to the file named after it, so the loop count has to stand before
  // "-i".
  args.insert(input, {"-stream_loop", fmt::format("{}", sample_loops)});

  auto ex = co_await asio::this_coro::executor;
  auto began = clock();
  std::vector<platform::Child> batch;  // killed as they go, when a run is given up
  for (std::uint32_t i = 0; i < k; ++i) {
    auto command = ffmpeg_command(ffmpeg);
    command.args = args;
    command.in = platform::Stdio::Null;
    command.out = platform::Stdio::Null;
    command.err = platform::Stdio::Null;
    command.kill_on_drop = true;
    auto child = platform::Child::spawn(ex, command);
    // Returning here destroys batch, and with it the children already started.
    if (!child) co_return std::unexpected(fmt::format("ffmpeg would not start: {}", child.error().message()));
    batch.push_back(std::move(*child));
  }
  // The order of waiting does not matter for the timing: a child that ended before its turn is
  // merely collected, and the clock is read after the last one.
  for (auto& child : batch) {
    auto ended = co_await child.wait_for(limit);
    if (!ended) co_return std::unexpected(ended.error().message());
    if (!*ended) co_return std::unexpected(std::string("took far too long"));
    if (!(*ended)->success()) co_return std::unexpected(fmt::format("{} failed with {} at once", route_debug_name(route), k));
  }
  auto elapsed = std::chrono::duration<double>(clock() - began).count();
  double speed = seconds_per_run / elapsed;
  // A clock that did not move (or went back) gives no speed worth keeping: stored, it would be a
  // value "host.json" cannot hold.
  if (!std::isfinite(speed) || speed <= 0) co_return std::unexpected(std::string("the conversions could not be timed"));
  co_return speed;
}

asio::awaitable<std::expected<Measured, std::string>> measure(Converter& c) {
  // exchange returns the old value, so one caller at a time gets past this. The guard is created
  // after the check; a refused caller must not clear the flag of the measurement that is running.
  if (c.measuring.exchange(true)) co_return std::unexpected(std::string("already measuring"));
  MeasuringFlag owned{c.measuring};

  auto setup = co_await converter_setup(c);
  if (!setup.ffmpeg) co_return std::unexpected(std::string("no ffmpeg here"));
  const auto& ffmpeg = *setup.ffmpeg;
  auto limit = c.timings.measure_limit;
  auto sample = co_await make_sample(ffmpeg, c.data_dir(), limit);
  if (!sample) co_return std::unexpected(sample.error());

  std::optional<Route> chosen;
  for (const auto& route : setup.routes) {
    // This run only answers whether the route works, and its speed is dropped. The routes come in
    // order of preference, so the first success is taken.
    if (co_await run_sample_conversions(ffmpeg, *sample, route, 1, c.monotonic_now, limit)) {
      chosen = route;
      break;
    }
  }
  if (!chosen) co_return std::unexpected(std::string("nothing here could convert the sample"));

  auto one = co_await run_sample_conversions(ffmpeg, *sample, *chosen, 1, c.monotonic_now, limit);
  if (!one) co_return std::unexpected(one.error());
  std::uint32_t at_once = 0;
  // If even one conversion cannot keep up, at_once stays 0, which is a valid result.
  if (*one >= keep_up_speed) {
    at_once = 1;
    for (std::uint32_t k = 2; k <= most_conversions_measured; ++k) {
      auto batch = co_await run_sample_conversions(ffmpeg, *sample, *chosen, k, c.monotonic_now, limit);
      // The first count that fails or falls behind ends the search. If 2 and 3 keep up and 4 does
      // not, the result is 3 and 5 is not tried.
      if (!batch || !(*batch >= keep_up_speed)) break;
      at_once = k;
    }
  }

  Measured m;
  m.by = encoder_display_name(*chosen);
  m.atOnce = at_once;
  // Kept to one decimal: 2.347 becomes 23.47, then 23, then 2.3. The comparisons above used the
  // unrounded speed.
  m.speed = std::round(*one * 10) / 10;
  auto now = c.unix_now();
  m.at = now < 0 ? 0 : now;
  m.settings = measuring_settings;
  *c.last_route.lock() = *chosen;
  *c.measured.lock() = m;
  logger(convert_target)
      ->info("measured video conversion: {} at once on {}, {:.1f}x real time for one", m.atOnce, m.by, m.speed.value());
  co_return m;
}

// Takes the shared pointer by value, so the state lives as long as the coroutine does.
asio::awaitable<void> measure_conversion_task(std::shared_ptr<HostState> state) {
  auto measured = co_await measure(state->converter);
  auto log = logger(server_target);
  // On failure the configuration is left alone, so an earlier measurement stays in it.
  if (!measured) {
    log->warn("could not measure video conversion: {}", measured.error());
    co_return;
  }
  // The lock is a temporary that ends with this statement, so it is no longer held when
  // save_config runs.
  state->config.lock()->convert_measured = *measured;
  if (auto saved = save_config(*state); !saved) log->warn("could not keep what conversion measured: {}", saved.error());
}

void spawn_conversion_measurement(const HostRef& state) { spawn(state->executor, measure_conversion_task(state)); }

}  // namespace pellix::host
