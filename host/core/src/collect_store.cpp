/*
 * Names, parses and loads the collections store, falling back to an empty record when reading or
 * parsing fails.
 */
#include "pellix/host/core/collect_store.h"

namespace pellix::host {

std::filesystem::path collections_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path) {
  return vault_store_path(folder, collections_store_stem, vault_path);
}

std::expected<Stored, json::Error> parse_collections_store(std::string_view bytes) { return json::read<Stored>(bytes); }

Stored load_collections(const std::filesystem::path& path, std::uint64_t now_ms) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return {};
  auto stored = parse_collections_store(*bytes);
  if (!stored) return {};
  // Zero keeps meaning never set; with now_ms 500, a revision of 300 becomes 500 and 700 stays.
  if (stored->revision != 0 && stored->revision < now_ms) stored->revision = now_ms;
  return std::move(*stored);
}

}  // namespace pellix::host
