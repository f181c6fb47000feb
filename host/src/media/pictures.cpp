/*
 * Starts libvips on the first call and hands that stored result, success or failure, to later
 * callers.
 */
#include "pellix/host/media/pictures.h"

#include <vips/vips.h>

namespace pellix::host::media {

bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("pellix-host") != 0) return false;
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    return true;
  }();
  return ready;
}

}  // namespace pellix::host::media
