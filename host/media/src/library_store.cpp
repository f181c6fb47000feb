/*
 * Replaces a library's items, moving the revision on only when the list really changed.
 */
#include "pellix/host/media/index.h"

namespace pellix::host::media {

bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at, std::uint64_t now_ms) {
  library.scanned_at = scanned_at;
  if (items == library.items) return false;
  library.items = std::move(items);
  // Rises even if the clock stands still or goes back: 500 at time 400 gives 501.
  library.revision = std::max(library.revision + 1, now_ms);
  return true;
}

bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at) {
  return replace_items(library, std::move(items), scanned_at, unix_millis());
}

}  // namespace pellix::host::media
