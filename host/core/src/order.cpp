#include "pellix/host/core/order.h"

namespace pellix::host {

bool path_less(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    std::string_view head_a = a.substr(0, a.find('/'));
    std::string_view head_b = b.substr(0, b.find('/'));
    if (head_a != head_b) return head_a < head_b;
    a.remove_prefix(std::min(a.size(), head_a.size() + 1));
    b.remove_prefix(std::min(b.size(), head_b.size() + 1));
  }
}

void sort_strings(std::vector<std::string>& paths) { std::stable_sort(paths.begin(), paths.end()); }

void sort_thumb_cache_entries(std::vector<ThumbCacheEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ThumbCacheEntry& a, const ThumbCacheEntry& b) {
    if (a.written != b.written) return a.written < b.written;
    return a.path < b.path;
  });
}

}  // namespace pellix::host
