#pragma once
// What every store of the host shares: the vault key that names the per-vault stores, their file
// names beside "host.json", and the result of a load whose failure to parse the owner logs. Store
// files are read whole by platform::read_whole_file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/json/json.h"
#include "pellix/platform/files.h"

namespace pellix::host {

// The first 16 lower-case hex digits of the BLAKE3 hash of the vault path's text, taken from the
// path as configured (not its canonical form).
std::string vault_key(const std::filesystem::path& vault_path);

// `folder` joined with "{stem}-{vault key}.json", e.g. "library-0123456789abcdef.json".
std::filesystem::path vault_store_path(const std::filesystem::path& folder, std::string_view stem,
                                       const std::filesystem::path& vault_path);

// Now in Unix milliseconds (0 before 1970): the unit of store revisions.
std::uint64_t unix_millis();

// The stems of the per-vault stores.
inline constexpr std::string_view library_store_stem = "library";
inline constexpr std::string_view collections_store_stem = "collections";
inline constexpr std::string_view resolutions_store_stem = "resolutions";
inline constexpr std::string_view watched_store_stem = "watched";
inline constexpr std::string_view stars_store_stem = "stars";

// A store that starts empty when its file is missing, unreadable or damaged. `parse_error` is set
// only when the file was read but did not parse: the owner logs it in its own words.
template <class T>
struct StoreLoad {
  T value;
  std::optional<json::Error> parse_error;
  std::size_t let_go = 0;  // what was cut from it to keep it within its bound
};

}  // namespace pellix::host
