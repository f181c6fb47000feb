#pragma once
// The picture-size store, "resolutions-{vault key}.json": the sizes measured for library videos,
// so that no video is measured twice.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellix/host/core/index_store.h"
#include "pellix/host/core/stores.h"
#include "pellix/json/json.h"
#include "pellix/json/store.h"

namespace pellix::host {

// Key text to size; none when the video was measured and gave no size. A present key counts as
// measured either way.
using PictureSizes = std::unordered_map<std::string, std::optional<Resolution>>;

// The whole file (its record shares its name with the conversion measurement, and nothing else).
struct MeasuredSizes {
  PictureSizes sizes;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Measured", field("sizes", &MeasuredSizes::sizes, Defaulted));
  }
  friend bool operator==(const MeasuredSizes&, const MeasuredSizes&) = default;
};

// "{path}\n{size}\n{added}": a video whose path, size or time changes gets a new key.
std::string picture_size_key(std::string_view path, std::uint64_t size, std::int64_t added);

// folder / "resolutions-{vault key}.json".
std::filesystem::path resolutions_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path);

// The map of the whole file; only whitespace may follow the record.
std::expected<PictureSizes, json::Error> parse_picture_sizes(std::string_view bytes);

// A file that is missing, unreadable or does not parse gives an empty map, and nothing to log.
PictureSizes load_picture_sizes(const std::filesystem::path& path);

// The file's text, {"sizes":{...}}.
std::string picture_sizes_text(const PictureSizes& sizes);

}  // namespace pellix::host
