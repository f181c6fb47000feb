#include "pellix/host/core/stars_store.h"

#include "pellix/host/core/limits.h"

namespace pellix::host {

std::filesystem::path stars_file(const std::filesystem::path& folder, const std::filesystem::path& vault_path) {
  return vault_store_path(folder, stars_store_stem, vault_path);
}

std::expected<Stars, json::Error> parse_stars(std::string_view bytes) { return json::read<Stars>(bytes); }

Stars load_stars(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return {};
  auto stars = parse_stars(*bytes);
  if (!stars) return {};
  // A star whose path no share path can be is from before such lists were refused.
  for (auto& [_, list] : *stars)
    std::erase_if(list, [](const Star& star) { return star.path.size() > max_share_path_bytes; });
  return std::move(*stars);
}

}  // namespace pellix::host
