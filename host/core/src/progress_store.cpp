/*
 * Reads a vault's watch-progress file into memory: the bytes are parsed as one record, positions
 * with over-long paths are dropped, and the rest is cut to the byte bound before the caller gets
 * it.
 */
#include "pellix/host/core/progress_store.h"

#include "pellix/host/core/limits.h"
#include "pellix/host/core/progress.h"

namespace pellix::host {

std::filesystem::path progress_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path) {
  return vault_store_path(folder, watched_store_stem, vault_path);
}

std::expected<Progress, json::Error> parse_progress(std::string_view bytes) { return json::read<Progress>(bytes); }

StoreLoad<Progress> load_progress(const std::filesystem::path& path, const ProfileMakers& makers) {
  StoreLoad<Progress> loaded;
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return loaded;
  auto progress = parse_progress(*bytes);
  if (!progress) {
    loaded.parse_error = std::move(progress.error());
    return loaded;
  }
  // A position whose path no share path can be is from before such reports were refused.
  for (auto& [_, positions] : progress->devices)
    std::erase_if(positions, [](const auto& held) {
      return held.first.size() > max_share_path_bytes || held.second.path.size() > max_share_path_bytes;
    });
  // Runs once the over-long paths are gone, so they neither count towards the bound nor show in
  // the number told in `let_go`.
  loaded.let_go = keep_progress_within(*progress, progress_store_bytes, makers);
  loaded.value = std::move(*progress);
  return loaded;
}

}  // namespace pellix::host
