#include <vips/vips.h>

#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"

namespace pellix::host::media {

std::optional<PictureSize> image_dimensions(const MediaInput& input) {
  // Only the header and metadata are read here; the pixels would be decoded on first use.
  Image image = open_picture(input);
  if (!image) return std::nullopt;
  auto width = static_cast<std::uint32_t>(vips_image_get_width(image.get()));
  auto height = static_cast<std::uint32_t>(vips_image_get_height(image.get()));
  int orientation = 1;
  if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) != 0 &&
      vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &orientation) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  // Orientations 5 to 8 turn the picture by a quarter turn.
  if (orientation >= 5 && orientation <= 8) return PictureSize{height, width};
  return PictureSize{width, height};
}

}  // namespace pellix::host::media
