#include <fcntl.h>
#include <unistd.h>

#include <vips/vips.h>

#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"

namespace pellix::host::media {

std::optional<PictureSize> image_dimensions(const std::filesystem::path& file) {
  if (!imaging_ready()) return std::nullopt;
  // Read through a descriptor, so that nothing in the file's name is taken for loader options.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  VipsSource* source = vips_source_new_from_descriptor(fd);
  ::close(fd);  // the source keeps its own duplicate
  if (!source) {
    vips_error_clear();
    return std::nullopt;
  }
  // Only the header and metadata are read here; the pixels would be decoded on first use.
  VipsImage* image = vips_image_new_from_source(source, "", nullptr);
  g_object_unref(source);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  auto width = static_cast<std::uint32_t>(vips_image_get_width(image));
  auto height = static_cast<std::uint32_t>(vips_image_get_height(image));
  int orientation = 1;
  bool readable = true;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0)
    readable = vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) == 0;
  g_object_unref(image);
  if (!readable) {
    vips_error_clear();
    return std::nullopt;
  }
  // Orientations 5 to 8 turn the picture by a quarter turn.
  if (orientation >= 5 && orientation <= 8) return PictureSize{height, width};
  return PictureSize{width, height};
}

}  // namespace pellix::host::media
