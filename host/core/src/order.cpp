/*
 * Sorts in place and stably: strings ascending, thumbnail entries by write time, with the path
 * deciding only between equal times.
 */
#include "pellix/host/core/order.h"

namespace pellix::host {

void sort_strings(std::vector<std::string>& paths) { std::stable_sort(paths.begin(), paths.end()); }

void sort_thumb_cache_entries(std::vector<ThumbCacheEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ThumbCacheEntry& a, const ThumbCacheEntry& b) {
    if (a.written != b.written) return a.written < b.written;
    return a.path < b.path;
  });
}

}  // namespace pellix::host
