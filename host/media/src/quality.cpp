/*
 * Finds the picture size of library videos, from stored measurements first and from the file name
 * second. lookup_resolution builds a key from path, size and added time and falls back to
 * resolution_from_name, which splits the lower-cased name into tokens and takes the first that
 * reads as a size. fill_resolutions applies this to whole item lists, while videos_needing_size
 * lists the same keys with their paths, so that measured sizes can be stored where the lookup will
 * find them.
 */
#include "pellix/host/media/quality.h"

#include <array>
#include <charconv>

#include "pellix/host/core/media_text.h"

namespace pellix::host::media {

namespace {

struct NamedSize {
  std::string_view token;
  Resolution size;
};

// Compared with whole tokens, so "2160" counts but a bare "1080" does not. Entries must be lower
// case, as the name is lower-cased first.
constexpr std::array<NamedSize, 14> NAMED_SIZES = {{
    {"4k", {3840, 2160}},   {"uhd", {3840, 2160}},   {"2160", {3840, 2160}}, {"2160p", {3840, 2160}},
    {"2k", {2560, 1440}},   {"1440p", {2560, 1440}}, {"fhd", {1920, 1080}},  {"1080p", {1920, 1080}},
    {"1080i", {1920, 1080}}, {"720p", {1280, 720}},  {"576p", {1024, 576}},  {"576i", {1024, 576}},
    {"480p", {854, 480}},   {"480i", {854, 480}},
}};

// A decimal number that fits 32 bits (a leading "+" allowed, though tokens never hold one).
std::optional<std::uint32_t> dimension(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars stops at the first non-digit, so the check of `end` is what refuses "1080abc"; a
  // value beyond 32 bits comes back as an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Resolution> size_of_token(std::string_view token) {
  for (const auto& named : NAMED_SIZES) {
    if (named.token == token) return named.size;
  }
  auto x = token.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  // In "x264" the part before the "x" is empty, so there is no width and the token is refused.
  auto width = dimension(token.substr(0, x));
  auto height = dimension(token.substr(x + 1));  // a second "x" makes this fail
  if (!width || !height) return std::nullopt;
  if (*width < 320 || *width > 16384 || *height < 240 || *height > 16384) return std::nullopt;
  return Resolution{*width, *height};
}

}  // namespace

std::optional<Resolution> lookup_resolution(const PictureSizes& sizes, std::string_view path, std::uint64_t size,
                                            std::int64_t added) {
  auto found = sizes.find(picture_size_key(path, size, added));
  if (found != sizes.end() && found->second) return found->second;
  return resolution_from_name(path);
}

std::optional<Resolution> resolution_from_name(std::string_view path) {
  std::string name = ascii_lower(last_name(path));
  auto token_char = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < name.size()) {
    if (!token_char(name[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < name.size() && token_char(name[i])) ++i;
    // "Film.1280x720.4k.mkv" gives 1280x720: "film" is no size, and the earlier of the two sizes
    // wins.
    if (auto size = size_of_token(std::string_view(name).substr(start, i - start))) return size;
  }
  return std::nullopt;
}

std::vector<SizeWanted> videos_needing_size(const std::vector<LibraryItem>& items) {
  std::vector<SizeWanted> wanted;
  for (const auto& item : items) {
    if (item.path) wanted.push_back({picture_size_key(*item.path, item.size, item.added), *item.path});
    for (const auto& season : item.seasons) {
      for (const auto& episode : season.episodes)
        wanted.push_back({picture_size_key(episode.path, episode.size, episode.added), episode.path});
    }
  }
  return wanted;
}

void fill_resolutions(std::vector<LibraryItem>& items, const PictureSizes& sizes) {
  for (auto& item : items) {
    if (item.path) item.resolution = lookup_resolution(sizes, *item.path, item.size, item.added);
    for (auto& season : item.seasons)
      for (auto& episode : season.episodes)
        episode.resolution = lookup_resolution(sizes, episode.path, episode.size, episode.added);
  }
}

}  // namespace pellix::host::media
