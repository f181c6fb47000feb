#pragma once
// Subtitle files beside videos: which files are subtitles, an index of them so that one video's
// tracks are found without looking at the whole list, the matching of a video's tracks and their
// labels. Works on vault-relative paths only; never reads a subtitle file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pellix/host/core/index_store.h"

namespace pellix::host::media {

struct ParsedName;

bool is_subtitle_file(std::string_view name);
bool is_subtitle_folder(std::string_view folder_name);

// Letters and numbers only, each in its full lower case: "The.Movie (2010)" gives "themovie2010".
std::string fold_name(std::string_view text);

struct SubtitleIndex {
  struct Keyed {
    std::size_t entry = 0;
    std::optional<std::uint16_t> year;
  };

  // What the matching asks of every entry, worked out once when the index is built.
  struct Facts {
    std::string folded_stem;
    bool in_subtitle_folder = false;         // its folder has a subtitle folder among its segments
    std::optional<std::string> key;          // the match key of its usable parse as a video name
    std::optional<std::uint16_t> year;       // of that parse
  };

  std::vector<std::string> paths;  // an entry is a position in this list
  std::vector<Facts> facts;        // one per entry
  std::unordered_map<std::string, std::vector<std::size_t>> by_folder;
  std::unordered_map<std::string, std::vector<std::size_t>> by_subs_folder;
  std::unordered_map<std::string, std::vector<std::size_t>> by_prefix;  // first four bytes of the folded stem
  std::unordered_map<std::string, std::vector<Keyed>> by_key;
  std::unordered_map<std::string, std::vector<std::size_t>> by_title;
};

SubtitleIndex index_subtitle_files(std::vector<std::string> paths);

// The shared index of the host state before the first scan publishes one: empty.
std::shared_ptr<const SubtitleIndex> new_subtitles_store();

// The video's tracks from every index, sorted, no path twice.
std::vector<SubtitleTrack> subtitles_for_video(std::string_view video_path,
                                               std::span<const SubtitleIndex* const> indexes);

// The library videos of a scan against one index of its subtitle files; videos without tracks
// are absent.
std::unordered_map<std::string, std::vector<SubtitleTrack>> match_subtitles(const std::vector<std::string>& videos,
                                                                             std::vector<std::string> subtitles);
// A library video of the walk with what `parse_media_path` made of its path there, so that the
// matching need not parse it again.
struct WalkedVideo {
  std::string_view path;
  const ParsedName* parsed = nullptr;
};
// The same matching, each video's tracks in the videos' order.
std::vector<std::vector<SubtitleTrack>> match_subtitles(std::span<const WalkedVideo> videos,
                                                         std::vector<std::string> subtitles);

// Subtitle files a video may use beside its tracks: its candidates, then the files of its title,
// each once, none of `taken`, at most `limit`.
std::vector<std::string> other_subtitles(const SubtitleIndex& index, std::string_view video_path,
                                         const std::vector<std::string>& taken, std::size_t limit);

inline constexpr std::size_t other_subtitles_limit = 100;

// What a device asks for one video: its tracks, and the other subtitle files it may pick from.
struct SubtitleChoice {
  std::vector<SubtitleTrack> tracks;
  std::vector<SubtitleTrack> others;  // labelled with their file names
};

std::string subtitle_label(std::string_view subtitle_path, std::string_view video_stem);
std::optional<std::string> language_name(std::string_view word);
std::string token_label(std::string_view token);

}  // namespace pellix::host::media
