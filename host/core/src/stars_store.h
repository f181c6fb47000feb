#pragma once
// The stars store, "stars-{vault key}.json": each profile's starred items, keyed by the bare
// profile id (not the viewer key).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pellix/host/core/parties.h"
#include "pellix/host/core/stores.h"
#include "pellix/json/json.h"
#include "pellix/json/store.h"

namespace pellix::host {

// Kept as the device sent it; the host does not interpret the texts.
struct Star {
  std::string path;
  std::string name;
  std::string kind;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Star", field("path", &Star::path), field("name", &Star::name), field("kind", &Star::kind));
  }
  friend bool operator==(const Star&, const Star&) = default;
};

// Profile id to that profile's stars, in the order the device last sent them.
using Stars = std::unordered_map<std::string, std::vector<Star>>;

// folder / "stars-{vault key}.json".
std::filesystem::path stars_file(const std::filesystem::path& folder, const std::filesystem::path& vault_path);

// The whole file; only whitespace may follow the map.
std::expected<Stars, json::Error> parse_stars(std::string_view bytes);

// A file that is missing, unreadable or does not parse gives no stars, and nothing to log. A star whose
// path no share path can be is dropped, and a store past its bytes is cut by keep_stars_within (with
// `makers`), how many went told in `let_go`.
Stars load_stars(const std::filesystem::path& path, const ProfileMakers& makers = {}, std::size_t* let_go = nullptr);

// What a star holds in the file (see star_fixed_bytes).
std::uint64_t star_bytes(const Star& star);
// Past `most_bytes` the party holding most (a device with the profiles it made, `makers`) gives up
// first, its list holding most its last stars first; among lists holding as much, `giving_first`'s (the
// list just sent), then the smaller id. How many stars went.
std::size_t keep_stars_within(Stars& stars, std::uint64_t most_bytes, std::string_view giving_first = {},
                              const ProfileMakers& makers = {});

// The stars store lies beside "host.json", whose folder exists by then: it is not created.
inline constexpr json::StoreOptions stars_store_options{
    .layout = json::Layout::Compact, .create_folders = false, .file_mode = std::nullopt, .folder_mode = std::nullopt};

}  // namespace pellix::host
