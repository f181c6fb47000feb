/*
 * Makes sample media with ffmpeg, and small text files' contents that point at a video elsewhere.
 * The shared video and the container samples are each made on first use and kept for the rest of
 * the process, so tests pay for them once.
 */
#include "outside_video.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/testing/ffmpeg.h"

namespace pellix::host::testing {

// One input feeds both outputs, so the TS and the MP4 show the same test pattern.
OutsideVideo::OutsideVideo() {
  ::pellix::testing::ffmpeg(fmt::format("-f lavfi -i testsrc=size={}x{}:rate=25:duration={} -pix_fmt yuv420p '{}' "
                                        "-pix_fmt yuv420p '{}'",
                                        width, height, seconds, ts.string(), mp4.string()));
}

const OutsideVideo& OutsideVideo::shared() {
  static const OutsideVideo video;
  return video;
}

// The playlist names the TS file and the other three texts name the MP4, each by its path as
// stored in `video`.
std::vector<Pointer> pointers_to(const OutsideVideo& video) {
  return {
      {"HLS playlist",
       fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n{}\n#EXT-X-ENDLIST\n", video.ts.string())},
      {"ffconcat script", fmt::format("ffconcat version 1.0\nfile {}\n", video.mp4.string())},
      {"M3U list", fmt::format("#EXTM3U\n{}\n", video.mp4.string())},
      {"mpv EDL list", fmt::format("# mpv EDL v0\n{}\n", video.mp4.string())},
  };
}

const std::vector<Sample>& container_samples() {
  // Static like the list, so the files stay on the drive as long as the returned paths can be
  // used.
  static ::pellix::testing::TempDir folder;
  static const std::vector<Sample> samples = [] {
    // The order sets the numbers the maps below use: 0 is the larger picture, 1 the tone, 2 the
    // small picture. Without a map, ffmpeg would choose the streams itself.
    const std::string inputs =
        "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
        "-f lavfi -i testsrc=size=64x48:duration=1";
    const std::string video = "-map 0:v -pix_fmt yuv420p";
    const std::string sound = "-map 1:a";
    const std::string still = "-map 2:v -frames:v 1";
    struct Made {
      const char* name;
      // A reference, not a copy: the loop below tells the kinds apart by the address of the
      // string.
      const std::string& input;
      const char* output;
    };
    // ffmpeg picks the container and codecs from the file's ending; the third field says so where
    // the ending is not enough or another codec is wanted, as "-f avi" does for a.divx.
    const Made made[] = {
        {"a.ts", video, ""},          {"a.mts", video, ""},          {"a.m2ts", video, ""},
        {"a.mp4", video, ""},         {"a.m4v", video, ""},          {"a.mov", video, ""},
        {"a.mkv", video, ""},        {"a.webm", video, ""},
        {"a.avi", video, ""},         {"a.divx", video, "-c:v mpeg4 -f avi"}, {"a.wmv", video, "-c:v wmv2"},
        {"a.asf", video, ""},         {"a.flv", video, ""},          {"a.mpg", video, "-c:v mpeg2video"},
        {"a.mpeg", video, "-c:v mpeg1video"}, {"a.vob", video, ""}, {"a.ogv", video, ""},
        {"a.rmvb", video, "-c:v rv20 -f rm"},
        {"a.mp3", sound, ""},         {"a.wav", sound, ""},          {"a.m4a", sound, ""},
        {"a.alac", sound, "-c:a alac -f ipod"}, {"a.aac", sound, ""}, {"a.ogg", sound, ""},
        {"a.oga", sound, ""},         {"a.opus", sound, ""},         {"a.wma", sound, "-c:a wmav2"},
        {"a.aif", sound, ""},         {"a.aiff", sound, ""},         {"a.mka", sound, ""},
        {"a.flac", sound, ""},        {"a.wv", sound, ""},
        {"a.jpg", still, ""},         {"a.jpeg", still, ""},         {"a.jfif", still, "-f mjpeg"},
        {"a.png", still, ""},         {"a.gif", still, ""},          {"a.bmp", still, ""},
        {"a.tif", still, ""},         {"a.tiff", still, ""},         {"a.webp", still, ""},
    };
    std::vector<Sample> samples;
    std::vector<std::string> outputs;
    for (const auto& m : made) {
      // For a.mp4 the two flags are true and false, for a.png false and true, and for a.mp3 both
      // false.
      samples.push_back(Sample{folder.path / m.name, &m.input == &video, &m.input == &still});
      // a.wmv becomes "-map 0:v -pix_fmt yuv420p -c:v wmv2" and its quoted path. Options hold for
      // the output that follows them, so the pieces can be joined behind one set of inputs.
      outputs.push_back(fmt::format("{} {} '{}'", m.input, m.output, samples.back().file.string()));
    }
    // One run writes them all, as starting ffmpeg costs more than a sample; should it fail, one run
    // each, so that only what this ffmpeg cannot write is missing.
    if (!::pellix::testing::ffmpeg(fmt::format("{} {}", inputs, fmt::join(outputs, " "))))
      for (const auto& output : outputs) ::pellix::testing::ffmpeg(fmt::format("{} {}", inputs, output));
    // A sample ffmpeg could not write is still listed, so a listed file need not exist.
    return samples;
  }();
  return samples;
}

}  // namespace pellix::host::testing
