#pragma once
// Fixtures of the conversion tests: a stand-in ffmpeg script that records its argument lists, a
// scoped environment variable, a batch clock, and tiny videos made by the real ffmpeg.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_support.h"
#include "pellix/host/convert/convert.h"

namespace pellix::host::testing {

// A shell script in place of ffmpeg. Every run appends its arguments to the call log, then runs
// `body` (shell text that may look at "$@", and at "$log", the call log's path).
struct FakeFfmpeg {
  std::filesystem::path program;
  std::filesystem::path log;

  FakeFfmpeg(const std::filesystem::path& folder, const std::string& body);
  // One list per run, in the order the runs wrote them.
  std::vector<std::vector<std::string>> calls() const;
};

// Sets an environment variable (or removes it, with none) for the life of the value.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> before_;
};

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

inline const std::filesystem::path real_ffmpeg = "/usr/bin/ffmpeg";

// A short test video made by the real ffmpeg: `seconds` of a moving test picture with a tone.
void make_video(const std::filesystem::path& out, const std::string& size = "320x240", double seconds = 1.0,
                const std::vector<std::string>& extra = {});
// What ffprobe says of a file: "format_name" and "width" of the first video stream, comma-separated.
std::string probe_format_and_width(const std::filesystem::path& file);

// The argument lists of ffmpeg_args as one text, for readable failures.
std::string joined(const std::vector<std::string>& args);

}  // namespace pellix::host::testing
