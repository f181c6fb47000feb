#pragma once
// A real video outside every vault, and the short text files a device with write access could save
// under a media file's name to point ffmpeg or libmpv at it by its absolute path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pellix/testing/files.h"

namespace pellix::host::testing {

// 320x240 and 3 seconds long, in MPEG-TS and in MP4; made once per test run.
struct OutsideVideo {
  static constexpr std::uint32_t width = 320;
  static constexpr std::uint32_t height = 240;
  static constexpr double seconds = 3;

  ::pellix::testing::TempDir folder;
  std::filesystem::path ts = folder.path / "secret.ts";
  std::filesystem::path mp4 = folder.path / "secret.mp4";

  static const OutsideVideo& shared();

private:
  OutsideVideo();
};

struct Pointer {
  std::string kind;  // what the text is
  std::string text;
};

// An HLS playlist, an ffconcat script, a plain M3U list and an mpv EDL list, each naming the video.
std::vector<Pointer> pointers_to(const OutsideVideo& video);

// A short real file of each container the video, music and picture extensions name that ffmpeg can
// write here, made once per test run; pictures 64x48, videos 176x144.
struct Sample {
  std::filesystem::path file;
  bool video = false;  // a moving picture (not sound, not a still)
  bool picture = false;
};
const std::vector<Sample>& container_samples();

}  // namespace pellix::host::testing
