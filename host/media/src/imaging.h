#pragma once
// Picture work on libvips for thumbnails and video frames: decoding within a memory cap, EXIF
// orientation, scaling to an edge with the bilinear filter and exact per-axis scales, the
// brightness test and JPEG output in 8-bit RGB.
//
// libvips is started once per process with its untrusted loaders blocked and its operation cache
// off (every picture is read once).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <vips/vips.h>

#include "pellix/host/core/limits.h"

namespace pellix::host::media {

inline constexpr int jpeg_quality = 82;

// False when the library could not be started; picture work then fails as unreadable.
bool imaging_ready();

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size that fits within edge x edge: each side times min(edge/w, edge/h), rounded, at least 1.
// A picture whose larger side is at most `edge` keeps its size.
Size fit_within(Size size, std::uint32_t edge);

// A photo decoded upright (EXIF orientation applied) and scaled to fit `edge`; none when the file
// cannot be opened or decoded, or would take more than `decode_limit` bytes.
Image decode_photo(const std::filesystem::path& file, std::uint32_t edge);

// Any picture file decoded as it is (the format guessed from its content); none on failure.
Image decode_file(const std::filesystem::path& file);

// `image` scaled to fit `edge` (not enlarged); none on failure.
Image scale_to_edge(VipsImage* image, std::uint32_t edge);

// The mean of the 8-bit grey values of the picture reduced to fit 32 x 32; none on failure.
std::optional<double> mean_grey(VipsImage* image);

// JPEG at quality 82, in 8-bit RGB, without metadata; none on failure.
std::optional<std::string> encode_jpeg(VipsImage* image);

}  // namespace pellix::host::media
