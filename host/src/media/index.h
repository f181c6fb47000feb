#pragma once
// The library of films and series: judging the parser's guesses, grouping them into items, the
// vault walk of a full scan, the library store and the update from folder changes.
// Log lines go to the target "pellix_host::media::index".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/media/index_store.h"
#include "pellix/host/media/parse.h"

namespace pellix::catalog {
struct Catalog;
}

namespace pellix::host::media {

inline constexpr std::string_view index_target = "pellix_host::media::index";

// ---- Judging and grouping ----

// One large video file that the parser recognised and the judgement kept.
struct LibraryCandidate {
  std::string path;
  std::string title;
  std::optional<std::uint16_t> year;
  std::optional<std::uint16_t> season;
  std::optional<std::uint16_t> episode;
  std::uint8_t confidence = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;

  bool is_episode() const { return season && episode; }
};

struct GroupingState {
  std::vector<LibraryItem> films;              // in the order their ids first appeared
  std::map<std::string, LibraryItem> series;   // by id, byte order
};

// Keeps, drops or re-rates one guess against the title catalog (none: the rules without one).
std::optional<ParsedName> judge_guess(const ParsedName& guess, const catalog::Catalog* catalog);

// "f" or "s" and the first 16 hex digits of BLAKE3 of "<letter>:<lower-cased title>:<year>".
std::string item_id(ItemKind kind, std::string_view title, std::optional<std::uint16_t> year);

// The candidate made of a path's judged name, its size and its time.
LibraryCandidate make_candidate(std::string path, ParsedName judged, std::uint64_t size, std::int64_t mtime);

// Seeds a grouping with copies of the current items, for the update between scans.
GroupingState grouping_from_items(const std::vector<LibraryItem>& items);

void merge_guess(GroupingState& state, LibraryCandidate candidate, std::vector<SubtitleTrack> tracks);

// Folds year-less series into their one dated namesake, cleans the seasons and orders the list.
std::vector<LibraryItem> build_items(GroupingState state);

}  // namespace pellix::host::media
