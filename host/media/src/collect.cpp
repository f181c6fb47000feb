/*
 * Swaps a store's collections for new ones under a growing revision, and filters removed paths out
 * of a set of collections.
 */
#include "pellix/host/media/collect.h"

#include <algorithm>

#include "pellix/host/media/index.h"

namespace pellix::host::media {

bool replace_collections(Stored& stored, Collections collections, std::uint64_t now_ms) {
  if (collections == stored.collections) return false;
  stored.collections = std::move(collections);
  // The revision grows even when the clock stands behind it: at 1000 with `now_ms` 900 it becomes
  // 1001, with 5000 it becomes 5000.
  stored.revision = std::max(stored.revision + 1, now_ms);
  return true;
}

bool replace_collections(Stored& stored, Collections collections) {
  return replace_collections(stored, std::move(collections), unix_millis());
}

Collections remove_paths_from_collections(const Collections& collections, const std::vector<std::string>& removed) {
  // The slash test spares siblings: removing a/b drops a/b/c.mp4 but keeps a/bc.mp4. The size test
  // keeps the index in range.
  auto gone = [&](const MediaFile& file) {
    return std::any_of(removed.begin(), removed.end(), [&](const std::string& path) {
      return file.path == path ||
             (file.path.size() > path.size() && file.path.starts_with(path) && file.path[path.size()] == '/');
    });
  };
  auto keep = [&](const std::vector<MediaFile>& list) {
    std::vector<MediaFile> kept;
    for (const auto& file : list) {
      if (!gone(file)) kept.push_back(file);
    }
    return kept;
  };
  return Collections{keep(collections.videos), keep(collections.music), keep(collections.photos),
                     keep(collections.recent), collections.truncated};
}

}  // namespace pellix::host::media
