#pragma once
// The library of films and series: judging the parser's guesses, grouping them into items, the
// vault walk of a full scan, the library store and the update from folder changes.
// Log lines go to the target "pellix_host::media::index".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/media/parse.h"
#include "pellix/host/media/subs.h"

namespace asio {
class thread_pool;
}

namespace pellix::catalog {
struct Catalog;
}

namespace pellix::host {
class Vault;
struct Change;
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

// ---- The walk of a full scan ----

inline constexpr std::uint64_t candidate_min_size = 52428800;  // 50 MiB

// One of the newest files: kept by mtime, then path, then size.
struct RecentEntry {
  std::int64_t mtime = 0;
  std::string path;
  std::uint64_t size = 0;
  auto operator<=>(const RecentEntry&) const = default;
};

// The collections under construction, not yet sorted.
struct CollectedFiles {
  std::vector<MediaFile> videos;
  std::vector<MediaFile> music;
  std::vector<MediaFile> photos;
  std::vector<RecentEntry> recent;  // a heap with the oldest entry on top, at most 300 entries
};

struct WalkOutcome {
  std::vector<LibraryItem> items;
  CollectedFiles collected;
  std::vector<std::string> stale_partials;
  std::vector<std::string> subtitle_files;
};

// True while the vault that the walk started on is still the one served.
using StillServed = std::function<bool()>;

// Empty leftovers go after an hour, those with data after a day.
bool is_stale_leftover(std::uint64_t size, std::int64_t mtime, std::int64_t now);

// `listers`: the blocking pool, where readers list the queued folders ahead of the walk; none, and
// the walk lists every folder itself. The outcome is the same either way.
WalkOutcome rescan_job(const Vault& root, const StillServed& still_served, bool library_enabled,
                       std::int64_t now, asio::thread_pool* listers = nullptr);
WalkOutcome walk_vault(const Vault& root, std::uint64_t folder_limit, std::chrono::nanoseconds time_limit,
                       const catalog::Catalog* catalog, bool library_enabled, std::int64_t now,
                       const StillServed& still_served, asio::thread_pool* listers = nullptr);

void collect_file(CollectedFiles& collected, std::string_view path, std::uint64_t size, std::int64_t mtime);
Collections build_collections(CollectedFiles collected, const Collections& previous, const Vault& root);
std::uint64_t remove_stale_partials(const std::vector<std::string>& paths, const Vault& root, std::int64_t now);

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

class MediaInput;

// The stored size of a picture turned upright by its EXIF orientation; only the header is read.
std::optional<PictureSize> image_dimensions(const MediaInput& input);

// "90.000412s", "1.5ms", "2s": the largest unit in which the value is at least 1, every digit
// down to the nanosecond, no trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// ---- Library store ----

// Sets `scanned_at`; takes the items and advances the revision only when they differ.
bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at, std::uint64_t now_ms);
bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at);

// ---- Between scans: changes of the folder watcher ----

struct SubtitleIndex;

// What the arrivals task gathers between filings.
struct ArrivalBatch {
  std::vector<std::string> arrived;  // media files that appeared, each path once
  std::vector<std::string> removed;  // paths that disappeared, repeats allowed
  bool rescan = false;               // what happened can only be filed by a full scan
};

void classify_arrival(ArrivalBatch& batch, const Change& change);

// The arrived library videos merged into copies of the items; none when nothing changed.
std::optional<std::vector<LibraryItem>> update_changed_paths(const std::vector<LibraryItem>& items,
                                                             const Vault& root,
                                                             const std::vector<std::string>& paths,
                                                             const catalog::Catalog* catalog,
                                                             const SubtitleIndex& stored_subtitles);

// Subtitle files that may belong to a video: its folder, its subtitle folders and the folders
// directly inside those.
std::vector<std::string> sidecar_subtitle_files(const Vault& root, std::string_view video_path);

// A device's question about one video: its tracks from the subtitle files near it and from the
// scan's index, and the other subtitle files it may choose from. Reads folders: a blocking job.
SubtitleChoice find_subtitles_for(std::string_view video_path, const Vault& root, const SubtitleIndex& shared);

}  // namespace pellix::host::media
