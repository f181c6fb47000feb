#pragma once
// Fixtures of the conversion tests: a batch clock and readable argument lists, beside the shared
// stand-in ffmpeg, scoped environment variable and test videos.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host_support.h"
#include "pellix/host/convert/convert.h"
#include "pellix/testing/ffmpeg.h"
#include "pellix/testing/files.h"

namespace pellix::host::testing {

using ::pellix::testing::FakeFfmpeg;
using ::pellix::testing::make_video;
using ::pellix::testing::probe_format_and_width;
using ::pellix::testing::real_ffmpeg;
using ::pellix::testing::ScopedEnv;

// The encoder routes the tests name; the vendor counts for the hybrid route only.
inline constexpr Route nvidia{Route::Kind::Nvidia, Vendor::Nvidia};
inline constexpr Route intel{Route::Kind::Intel, Vendor::Nvidia};
inline constexpr Route software{Route::Kind::Software, Vendor::Nvidia};
constexpr Route hybrid(Vendor v) { return Route{Route::Kind::Hybrid, v}; }

// A monotonic clock for timed runs: reading i moves it on by steps[i] (10 seconds once the list is
// used up). A run that succeeds reads it twice (before and after), one that fails once.
class BatchClock {
public:
  explicit BatchClock(std::vector<std::chrono::nanoseconds> steps) : steps_(std::move(steps)) {}
  std::chrono::steady_clock::time_point now();
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return now(); };
  }

private:
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> steps_;
  std::size_t reading_ = 0;
  std::chrono::steady_clock::time_point at_{std::chrono::hours(1)};
};

// The elapsed time at which a 12-second timed run has this speed (rounded down to the nanosecond,
// so the speed comes out a hair above).
std::chrono::nanoseconds elapsed_for_speed(double speed);

// Expects every process id listed in `pids` (as the stand-in scripts write theirs) to name a process
// that has ended; answers how many are listed.
std::size_t ended_processes(const std::filesystem::path& pids);

// The argument lists of ffmpeg_args as one text, for readable failures.
std::string joined(const std::vector<std::string>& args);

}  // namespace pellix::host::testing
