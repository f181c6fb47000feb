#pragma once
// The library index store, "library-{vault key}.json": the films and series of one vault.
// The same item records travel to devices in the library reply, in the same form.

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

enum class ItemKind { Film, Series };

}  // namespace pellix::host

template <>
struct pellix::json::EnumTexts<pellix::host::ItemKind> {
  static constexpr EnumText<pellix::host::ItemKind> texts[] = {
      {pellix::host::ItemKind::Film, "film"}, {pellix::host::ItemKind::Series, "series"}};
};

namespace pellix::host {

// A picture size; also the value of the picture-size store.
struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Resolution", field("width", &Resolution::width), field("height", &Resolution::height));
  }
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

struct SubtitleTrack {
  std::string path;  // share-relative
  std::string label;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SubtitleTrack", field("path", &SubtitleTrack::path), field("label", &SubtitleTrack::label));
  }
  friend bool operator==(const SubtitleTrack&, const SubtitleTrack&) = default;
};

struct Episode {
  std::uint16_t number = 0;
  std::string path;
  std::optional<std::string> title;
  std::uint64_t size = 0;
  std::int64_t added = 0;
  std::vector<SubtitleTrack> subtitles;
  std::optional<Resolution> resolution;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using E = Episode;
    return record("Episode", field("number", &E::number), field("path", &E::path),
                  field("title", &E::title, Defaulted | OmitAbsent), field("size", &E::size, Defaulted),
                  field("added", &E::added, Defaulted), field("subtitles", &E::subtitles, Defaulted | OmitEmpty),
                  field("resolution", &E::resolution, Defaulted | OmitAbsent));
  }
  friend bool operator==(const Episode&, const Episode&) = default;
};

struct Season {
  std::uint16_t number = 0;
  std::vector<Episode> episodes;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Season", field("number", &Season::number), field("episodes", &Season::episodes));
  }
  friend bool operator==(const Season&, const Season&) = default;
};

struct LibraryItem {
  std::string id;  // "f" or "s" and 16 lower-case hex digits
  ItemKind kind = ItemKind::Film;
  std::string title;
  std::optional<std::uint16_t> year;
  std::optional<std::string> path;  // a film's video; a series has none
  std::uint64_t size = 0;
  std::int64_t added = 0;
  std::vector<Season> seasons;
  std::uint8_t confidence = 0;  // out of 100; below 70 is uncertain
  std::vector<SubtitleTrack> subtitles;
  bool hasArt = false;
  std::optional<Resolution> resolution;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using I = LibraryItem;
    return record("LibraryItem", field("id", &I::id), field("kind", &I::kind), field("title", &I::title),
                  field("year", &I::year, Defaulted | OmitAbsent), field("path", &I::path, Defaulted | OmitAbsent),
                  field("size", &I::size, Defaulted), field("added", &I::added, Defaulted),
                  field("seasons", &I::seasons, Defaulted), field("confidence", &I::confidence, Defaulted),
                  field("subtitles", &I::subtitles, Defaulted | OmitEmpty), field("hasArt", &I::hasArt, Defaulted),
                  field("resolution", &I::resolution, Defaulted | OmitAbsent));
  }
  friend bool operator==(const LibraryItem&, const LibraryItem&) = default;
};

struct Library {
  std::uint64_t revision = 0;  // Unix milliseconds of the last change of `items`; 0 while never changed
  std::vector<LibraryItem> items;
  std::int64_t scanned_at = 0;  // Unix seconds of the last stored full scan

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Library", field("revision", &Library::revision, Defaulted),
                  field("items", &Library::items, Defaulted), field("scanned_at", &Library::scanned_at, Defaulted));
  }
  friend bool operator==(const Library&, const Library&) = default;
};

// folder / "library-{vault key}.json".
std::filesystem::path library_index_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path);

// The whole file; only whitespace may follow the record.
std::expected<Library, json::Error> parse_library_index(std::string_view bytes);

// The compact text of the file.
std::string library_index_text(const Library& library);

// A missing or unreadable file gives an empty index; one that does not parse gives an empty index
// and its reader error (logged by the owner: "the library index did not parse ({}); rebuilding").
// A non-zero revision below `now_ms` (Unix milliseconds) is raised to it, so revisions only grow.
StoreLoad<Library> load_library_index(const std::filesystem::path& path, std::uint64_t now_ms);

}  // namespace pellix::host
