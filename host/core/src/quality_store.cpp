/*
 * Turns the map of measured picture sizes into file text and back, wrapping it in a MeasuredSizes
 * record when writing and unwrapping it when reading.
 */
#include "pellix/host/core/quality_store.h"

#include <fmt/format.h>

namespace pellix::host {

std::string picture_size_key(std::string_view path, std::uint64_t size, std::int64_t added) {
  return fmt::format("{}\n{}\n{}", path, size, added);
}

std::filesystem::path resolutions_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path) {
  return vault_store_path(folder, resolutions_store_stem, vault_path);
}

std::expected<PictureSizes, json::Error> parse_picture_sizes(std::string_view bytes) {
  auto measured = json::read<MeasuredSizes>(bytes);
  if (!measured) return std::unexpected(std::move(measured.error()));
  return std::move(measured->sizes);
}

PictureSizes load_picture_sizes(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return {};
  auto sizes = parse_picture_sizes(*bytes);
  // The reader error ends here, so to the caller a damaged file looks like a missing one;
  // parse_picture_sizes still hands the error out.
  if (!sizes) return {};
  return std::move(*sizes);
}

std::string picture_sizes_text(const PictureSizes& sizes) { return json::write(MeasuredSizes{sizes}); }

}  // namespace pellix::host
