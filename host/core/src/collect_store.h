#pragma once
// The collections store, "collections-{vault key}.json": the vault's video, music, photo and
// recent files with a change stamp. `Collections` travels to devices in the same form.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/stores.h"
#include "pellix/json/json.h"
#include "pellix/json/store.h"

namespace pellix::host {

struct MediaFile {
  std::string path;  // share-relative
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds, negative before 1970
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("MediaFile", field("path", &MediaFile::path), field("size", &MediaFile::size),
                  field("mtime", &MediaFile::mtime), field("width", &MediaFile::width, Defaulted | OmitAbsent),
                  field("height", &MediaFile::height, Defaulted | OmitAbsent));
  }
  friend bool operator==(const MediaFile&, const MediaFile&) = default;
};

struct Collections {
  std::vector<MediaFile> videos;
  std::vector<MediaFile> music;
  std::vector<MediaFile> photos;
  std::vector<MediaFile> recent;
  bool truncated = false;  // a media list was cut to its limit

  static constexpr auto json_record() {
    using namespace pellix::json;
    using C = Collections;
    return record("Collections", field("videos", &C::videos, Defaulted), field("music", &C::music, Defaulted),
                  field("photos", &C::photos, Defaulted), field("recent", &C::recent, Defaulted),
                  field("truncated", &C::truncated, Defaulted));
  }
  // Member by member, list order included: what tells a refresh that changed nothing.
  friend bool operator==(const Collections&, const Collections&) = default;
};

// The whole file.
struct Stored {
  std::uint64_t revision = 0;  // Unix milliseconds; 0 while the collections were never set
  Collections collections;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Stored", field("revision", &Stored::revision, Defaulted),
                  field("collections", &Stored::collections, Defaulted));
  }
  friend bool operator==(const Stored&, const Stored&) = default;
};

// folder / "collections-{vault key}.json".
std::filesystem::path collections_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path);

// The whole file; only whitespace may follow the record.
std::expected<Stored, json::Error> parse_collections_store(std::string_view bytes);

// A file that is missing, unreadable or does not parse gives empty collections with revision 0,
// and nothing to log. A non-zero revision below `now_ms` (Unix milliseconds) is raised to it.
Stored load_collections(const std::filesystem::path& path, std::uint64_t now_ms);

}  // namespace pellix::host
