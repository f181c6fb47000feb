/*
 * Swaps a new item list into a library and raises its revision only when the list differs from the
 * old one.
 */
#include <chrono>

#include "pellix/host/media/index.h"


namespace pellix::host::media {

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at, std::uint64_t now_ms) {
  library.scanned_at = scanned_at;
  if (items == library.items) return false;
  library.items = std::move(items);
  // Taking the larger value keeps the revision rising when the clock steps back: revision 5000
  // with now_ms 4000 becomes 5001.
  library.revision = std::max(library.revision + 1, now_ms);
  return true;
}

bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at) {
  return replace_items(library, std::move(items), scanned_at, unix_millis());
}

}  // namespace pellix::host::media
