#pragma once
// Sorting files into videos, music and pictures by the name's extension alone.

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::net {

enum class MediaKind : std::uint8_t {
  Video = 0,
  Audio = 1,
  Image = 2,
  Other = 255,
};

// The last segment's extension, ASCII-lower-cased; empty when the segment has no dot, or only a
// leading or trailing one.
std::string extension_of(std::string_view name);
MediaKind media_kind_of(std::string_view name);

// The libavformat demuxers of the containers the video, music and picture extensions name, comma
// separated, each once ("mpegts,mov,matroska,..."). ffmpeg and libmpv read a file the host serves
// only as one of these: a playlist, a concatenation script or an image sequence saved under a
// video's name must not lead them to files outside the vault.
const std::string& media_demuxers();

}  // namespace pellix::net
