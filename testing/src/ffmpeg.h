#pragma once
// ffmpeg in tests: a stand-in script that records its argument lists, and the real program for
// quick test videos.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::testing {

// A shell script in place of ffmpeg. Every run appends its arguments to the call log, then runs
// `body` (shell text that may look at "$@", and at "$log", the call log's path).
struct FakeFfmpeg {
  std::filesystem::path program;
  std::filesystem::path log;

  FakeFfmpeg(const std::filesystem::path& folder, const std::string& body);
  // One list per run, in the order the runs wrote them.
  std::vector<std::vector<std::string>> calls() const;
};

inline const std::filesystem::path real_ffmpeg = "/usr/bin/ffmpeg";

// Runs the real ffmpeg quietly with `arguments` (shell text); true when it succeeded.
bool ffmpeg(std::string_view arguments);
// A short test video made by the real ffmpeg: `seconds` of a moving test picture with a tone.
void make_video(const std::filesystem::path& out, const std::string& size = "320x240", double seconds = 1.0,
                const std::vector<std::string>& extra = {});
// What ffprobe says of a file: "format_name" and "width" of the first video stream, comma-separated.
std::string probe_format_and_width(const std::filesystem::path& file);

}  // namespace pellix::testing
