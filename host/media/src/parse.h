#pragma once
// What a video is, read from its vault-relative path alone, and the small name tests that the
// walk, the watcher and the arrivals share. Everything here is pure: no state, no file access.
//
// Lower-casing here is ASCII only; letters, numbers and white space are Unicode classes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pellix/host/core/media_text.h"  // in_system_folder, which the name rules go with

namespace pellix::host::media {

struct ParsedName {
  std::string title;  // may be empty
  std::optional<std::uint16_t> year;
  std::optional<std::uint16_t> season;  // with `episode`: an episode; both absent: a film
  std::optional<std::uint16_t> episode;
  std::uint8_t confidence = 0;  // 95, 90, 88, 85, 80, 78, 60, 55 or 45
  bool in_category_folder = false;
  bool has_release_tag = false;
  bool agrees_with_folder = false;  // films only

  bool operator==(const ParsedName&) const = default;
};

struct SeasonEpisode {
  std::uint16_t season = 0;
  std::uint16_t episode = 0;
  bool operator==(const SeasonEpisode&) const = default;
};

struct SeasonFolder {
  std::size_t depth = 0;  // 0: the folder that holds the file
  std::uint16_t season = 0;
  bool operator==(const SeasonFolder&) const = default;
};

struct NumberRead {
  std::uint16_t value = 0;
  std::size_t end = 0;  // equals the start when no digit was there
};

struct NameParts {
  std::string_view stem;       // before the last "."
  std::string_view extension;  // after it
};

std::optional<ParsedName> parse_media_path(std::string_view path);

std::string clean_title(std::string_view text);
std::optional<std::uint16_t> find_year(std::string_view text);
std::optional<SeasonEpisode> find_season_episode(std::string_view stem);
// `folders` from the vault root down to the one that holds the file.
std::optional<SeasonFolder> find_season_folder(std::span<const std::string_view> folders);
// Digits from `start` on; nothing when their value exceeds 65535.
std::optional<NumberRead> read_number(std::string_view chars, std::size_t start);

bool in_category_folder(std::span<const std::string_view> folders);
bool has_release_tag(std::string_view stem);
bool is_extra(std::string_view path);
bool is_video_name(std::string_view name);
std::optional<NameParts> split_extension(std::string_view name);

}  // namespace pellix::host::media
