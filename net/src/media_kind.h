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

}  // namespace pellix::net
