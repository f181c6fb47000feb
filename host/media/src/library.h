#pragma once
// The host's side of the media library: the views devices fetch by revision, the dashboard's counts,
// the per-vault file paths, the saves of the library index and the collections, and poster reading.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/config.h"
#include "pellix/host/core/index_store.h"
#include "pellix/json/json.h"

namespace pellix::host {

class HostState;

struct LibraryView {
  std::uint64_t revision = 0;
  bool enabled = false;
  bool scanning = false;
  std::optional<std::vector<LibraryItem>> items;  // only when the device lacks this revision
  Sections sections;
};

struct CollectionsView {
  std::uint64_t revision = 0;
  bool scanning = false;
  std::optional<Collections> collections;
};

struct LibraryStatus {
  bool enabled = false;
  bool scanning = false;
  std::uint64_t films = 0;
  std::uint64_t series = 0;
  std::uint64_t uncertain = 0;
  std::uint64_t withArt = 0;
  bool posters = false;
  bool hasKey = false;
  std::int64_t scannedAt = 0;
  std::uint64_t videos = 0;
  std::uint64_t music = 0;
  std::uint64_t photos = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using L = LibraryStatus;
    return record("LibraryStatus", field("enabled", &L::enabled), field("scanning", &L::scanning),
                  field("films", &L::films), field("series", &L::series), field("uncertain", &L::uncertain),
                  field("withArt", &L::withArt), field("posters", &L::posters), field("hasKey", &L::hasKey),
                  field("scannedAt", &L::scannedAt), field("videos", &L::videos), field("music", &L::music),
                  field("photos", &L::photos));
  }
  friend bool operator==(const LibraryStatus&, const LibraryStatus&) = default;
};

inline constexpr std::uint8_t certain_confidence = 70;

LibraryView library_view(HostState& state, std::uint64_t known_revision);
CollectionsView collections_view(HostState& state, std::uint64_t known_revision);
LibraryStatus library_status(HostState& state);

std::optional<std::filesystem::path> library_index_file(HostState& state);
std::filesystem::path library_index_file_for(HostState& state, const std::filesystem::path& vault_path);

// Saves the library as it stands when this save's turn comes, for a scan's vault; nothing when
// another vault was loaded since `generation` or the library is off. What the host's tasks use: a
// save never writes an older library over a newer one.
void store_library_index(HostState& state, const std::filesystem::path& vault_path, std::uint64_t generation);
void store_collections(HostState& state);
// Writes nothing when another vault was loaded since `generation`.
void store_collections(HostState& state, const std::filesystem::path& vault_path, std::uint64_t generation);

// The cached poster of a library item; none for an id that is not 1 to 64 ASCII letters and digits.
std::optional<std::string> read_library_art(HostState& state, std::string_view item_id);

}  // namespace pellix::host
