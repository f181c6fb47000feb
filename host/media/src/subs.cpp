/*
 * Decides which subtitle files belong to which video and what each track is called, from path text
 * alone. A list of subtitle paths becomes an index whose maps lead from folders, name beginnings,
 * match keys and titles to positions in that list. For a video, the maps first give a cheap set of
 * candidates, and a stricter test then picks the tracks among them, which are labelled, sorted and
 * freed of repeated paths. Both stages compare folded names, so the index and the lookups must
 * fold and cut names in the same way, or files drop out without an error.
 */
#include "pellix/host/media/subs.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "pellix/host/core/media_text.h"
#include "pellix/host/core/order.h"
#include "pellix/host/media/parse.h"

namespace pellix::host::media {

namespace {

// Both lists are compared with names already put in lower case, so new entries must be lower case
// too.
constexpr std::array<std::string_view, 6> SUBTITLE_EXTENSIONS = {"srt", "ass", "ssa", "vtt", "sub", "sup"};
constexpr std::array<std::string_view, 4> SUBTITLE_FOLDERS = {"sub", "subs", "subtitle", "subtitles"};

// One row of the language table. Tokens are compared with `words` exactly, so the words must be
// lower case.
struct Language {
  std::string_view label;
  std::array<std::string_view, 4> words;  // code, three-letter codes, name; empty slots unused
};

constexpr std::array<Language, 21> LANGUAGES = {{
    {"English", {"en", "eng", "english", ""}},        {"Spanish", {"es", "spa", "spanish", ""}},
    {"French", {"fr", "fre", "fra", "french"}},       {"German", {"de", "ger", "deu", "german"}},
    {"Italian", {"it", "ita", "italian", ""}},        {"Portuguese", {"pt", "por", "portuguese", ""}},
    {"Dutch", {"nl", "dut", "nld", "dutch"}},         {"Russian", {"ru", "rus", "russian", ""}},
    {"Japanese", {"ja", "jpn", "japanese", ""}},      {"Korean", {"ko", "kor", "korean", ""}},
    {"Chinese", {"zh", "chi", "zho", "chinese"}},     {"Arabic", {"ar", "ara", "arabic", ""}},
    {"Hindi", {"hi", "hin", "hindi", ""}},            {"Sinhala", {"si", "sin", "sinhala", ""}},
    {"Tamil", {"ta", "tam", "tamil", ""}},            {"Swedish", {"sv", "swe", "swedish", ""}},
    {"Danish", {"da", "dan", "danish", ""}},          {"Norwegian", {"no", "nor", "norwegian", ""}},
    {"Finnish", {"fi", "fin", "finnish", ""}},        {"Polish", {"pl", "pol", "polish", ""}},
    {"Turkish", {"tr", "tur", "turkish", ""}},
}};

// The language table and its two further tokens, for a lower-case token.
std::optional<std::string> language_label(std::string_view token) {
  // The unused slots of the table are empty strings, so an empty token would otherwise match the
  // first row that has one and come out as "English".
  if (token.empty()) return std::nullopt;
  if (token == "sdh") return "SDH";
  if (token == "forced") return "forced";
  for (const auto& language : LANGUAGES) {
    if (std::find(language.words.begin(), language.words.end(), token) != language.words.end())
      return std::string(language.label);
  }
  return std::nullopt;
}

// The folder has no slash at its end, and a file in the vault root gives an empty string. The
// index uses the same form for its keys, with "" for the root.
std::string_view folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Cuts at the last dot only, so "Movie.en.srt" gives "Movie.en" and the language stays in the
// stem.
std::string_view stem_before_dot(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Position of the first subtitle folder among the folder's segments.
std::optional<std::size_t> first_subtitle_segment(std::string_view folder) {
  if (folder.empty()) return std::nullopt;
  std::size_t index = 0, start = 0;
  while (true) {
    auto slash = folder.find('/', start);
    if (is_subtitle_folder(folder.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return index;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
    ++index;
  }
}

// The first four bytes, widened to the end of the character they cut into.
std::string prefix_key(std::string_view folded) {
  // Both callers pass at least four bytes. The bytes after the cut that continue a character
  // (10xxxxxx in UTF-8) are taken in: for "abcé", whose last character fills bytes 3 and 4, the
  // end moves from 4 to 5. A longer name that starts with the same folded stem therefore gets the
  // same key.
  std::size_t end = 4;
  while (end < folded.size() && (static_cast<std::uint8_t>(folded[end]) & 0xC0) == 0x80) ++end;
  return std::string(folded.substr(0, end));
}

struct Parse {
  ParsedName name;
  std::optional<std::string> key;
};

// A name without numbers or a year still counts when the parser found it in a category folder,
// though it then gets no match key.
bool usable(const ParsedName& p) { return (p.season && p.episode) || p.year || p.in_category_folder; }

// The key under which a film or an episode is found by title: "e/theshow/1/2" for season 1,
// episode 2, or "f/themovie/2010" for a film. The folded title holds no slash, so the parts cannot
// run together. An episode's year is left out of the key, which is why those who use the key
// compare the years separately.
std::optional<std::string> match_key(const ParsedName& p) {
  std::string title = fold_name(p.title);
  if (title.empty()) return std::nullopt;
  if (p.season && p.episode) {
    // Episode 0 gets no key at all, and does not fall through to the film key even when a year is
    // known.
    if (*p.episode == 0) return std::nullopt;
    return fmt::format("e/{}/{}/{}", title, *p.season, *p.episode);
  }
  if (p.year) return fmt::format("f/{}/{}", title, *p.year);
  return std::nullopt;
}

// A parse without a key is still kept, because its title and its season and episode numbers are
// used on their own elsewhere.
std::optional<Parse> usable_parse(const ParsedName& parsed) {
  if (!usable(parsed)) return std::nullopt;
  return Parse{parsed, match_key(parsed)};
}

std::optional<Parse> usable_parse(std::string_view video_path) {
  auto parsed = parse_media_path(video_path);
  if (!parsed) return std::nullopt;
  return usable_parse(*parsed);
}

// A subtitle path read as if it were a video: its extension replaced by "mkv".
std::optional<Parse> subtitle_parse(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return usable_parse(fmt::format("{}.mkv", path.substr(0, dot)));
}

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Collects every entry that might belong to the video, without deciding that it does;
// `is_track_of` does that for tracks. The lists come from the video's own folder, the subtitle
// folders below it, the beginning of its stem and its match key.
std::vector<std::size_t> candidate_entries(const SubtitleIndex& index, std::string_view video_path,
                                           const std::optional<Parse>& parse) {
  std::vector<std::size_t> entries;
  std::string folder(folder_of(video_path));
  for (const auto* list : {find_in(index.by_folder, folder), find_in(index.by_subs_folder, folder)}) {
    if (list) entries.insert(entries.end(), list->begin(), list->end());
  }
  std::string folded = fold_name(stem_before_dot(last_name(video_path)));
  // Shorter stems are not looked up by prefix, and the index does not list them there either. A
  // video "Up.mkv" (two bytes when folded) is found through its folder and its key.
  if (folded.size() >= 4) {
    if (const auto* list = find_in(index.by_prefix, prefix_key(folded)))
      entries.insert(entries.end(), list->begin(), list->end());
  }
  if (parse && parse->key) {
    if (const auto* list = find_in(index.by_key, *parse->key)) {
      for (const auto& keyed : *list) {
        // A year missing on either side refuses nothing. The check matters for episodes, since a
        // film's key already holds its year.
        if (keyed.year && parse->name.year && *keyed.year != *parse->name.year) continue;
        entries.push_back(keyed.entry);
      }
    }
  }
  // One file can stand in several of the lists. Sorting brings the repeats together for `unique`
  // and leaves the candidates in the order of the index's paths.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

// The video's side of the matching, worked out once and used for every candidate. The views point
// into the caller's path, which must outlive this.
struct Video {
  std::string_view path;
  std::string_view stem;
  std::string_view folder;
  std::string_view folder_name;
  std::string folded_stem;
  std::optional<Parse> parse;

  bool is_episode() const { return parse && parse->name.season && parse->name.episode; }
};

// The same film or episode by title; different years on both sides refuse it.
bool same_title(const Video& video, const SubtitleIndex::Facts& facts) {
  // The video's key must be present before the two are compared, because two absent keys would
  // count as equal.
  if (!video.parse || !video.parse->key || facts.key != video.parse->key) return false;
  return !(facts.year && video.parse->name.year && *facts.year != *video.parse->name.year);
}

// Tries the strongest evidence first: the stem, then the place of the file, then its episode
// numbers, and last the title.
bool is_track_of(const Video& video, std::string_view p, const SubtitleIndex::Facts& facts) {
  // The video's own path would pass the stem test below at once, so here the title decides alone.
  if (p == video.path) return same_title(video, facts);
  // "themovie2010en" opens with "themovie2010" and is taken wherever it lies. Every string starts
  // with an empty one, so a stem without letters or numbers must be kept out of this test.
  if (!video.folded_stem.empty() && facts.folded_stem.starts_with(video.folded_stem)) return true;

  std::string_view folder = folder_of(p);
  // The tests after this one rest on weaker signs that need the file to be near. A file neither in
  // the video's folder nor in a subtitle folder whose path begins with that folder's path has to
  // match by title.
  if (folder != video.folder && !(facts.in_subtitle_folder && folder.starts_with(video.folder)))
    return same_title(video, facts);
  if (facts.in_subtitle_folder) {
    std::string folded_folder = fold_name(last_name(folder));
    // Takes files whose own names say nothing of the video, such as
    // "Subs/The.Movie.2010/2_English.srt" for "The.Movie.2010.mkv".
    if (folded_folder == video.folded_stem) return true;
    if (!video.folder_name.empty() && fold_name(video.folder_name) == folded_folder) return true;
  }
  // Numbers without a title, as in "S01E02.srt", are enough here because the folder test above has
  // already tied the file to the video's place.
  if (video.is_episode()) {
    auto numbers = find_season_episode(stem_before_dot(last_name(p)));
    if (numbers && numbers->season == *video.parse->name.season && numbers->episode == *video.parse->name.episode)
      return true;
  }
  return same_title(video, facts);
}

// Splits at every character that is neither a letter nor a number; empty pieces dropped.
std::vector<std::string_view> alphanumeric_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0, start = std::string_view::npos;
  while (at < text.size()) {
    // `next_char` moves `at` past the character, so its start is kept to cut a piece exactly
    // before a separator.
    std::size_t before = at;
    bool keep = is_alphanumeric(next_char(text, at));
    if (keep && start == std::string_view::npos) start = before;
    if (!keep && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, before - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_non_alphanumeric(std::string_view text) {
  // `start` at the text's size means that no letter or number has been seen; `end` then stays 0
  // and the result is empty.
  std::size_t start = text.size(), end = 0, at = 0;
  while (at < text.size()) {
    std::size_t before = at;
    if (is_alphanumeric(next_char(text, at))) {
      if (start == text.size()) start = before;
      end = at;
    }
  }
  return start < end ? text.substr(start, end - start) : std::string_view{};
}

// What follows the video's folded stem in the subtitle's stem, or none when the stem does not
// open with it.
std::optional<std::string_view> rest_after(std::string_view stem, std::string_view folded_video) {
  // Walks the unfolded stem so that the rest keeps its separators, which later split it into
  // words: "The.Movie.2010.en" against "themovie2010" leaves ".en".
  std::size_t matched = 0, at = 0;
  while (matched < folded_video.size()) {
    if (at >= stem.size()) return std::nullopt;
    std::int32_t c = next_char(stem, at);
    if (!is_alphanumeric(c)) continue;
    std::string lowered;
    append_lower(c, lowered);
    // Lower case may take more bytes than one, so whole lowered characters are compared and
    // `matched` moves on by their length.
    if (folded_video.substr(matched, lowered.size()) != lowered) return std::nullopt;
    matched += lowered.size();
  }
  return stem.substr(at);
}

}  // namespace

bool is_subtitle_file(std::string_view name) {
  auto dot = name.rfind('.');
  // Refuses a name without a dot, a name that is nothing but an extension such as ".srt", and one
  // that ends in a dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string extension = ascii_lower(name.substr(dot + 1));
  return std::find(SUBTITLE_EXTENSIONS.begin(), SUBTITLE_EXTENSIONS.end(), extension) != SUBTITLE_EXTENSIONS.end();
}

bool is_subtitle_folder(std::string_view folder_name) {
  std::string name = ascii_lower(trim_white_space(folder_name));
  return std::find(SUBTITLE_FOLDERS.begin(), SUBTITLE_FOLDERS.end(), name) != SUBTITLE_FOLDERS.end();
}

std::string fold_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::int32_t c = next_char(text, at);
    if (is_alphanumeric(c)) append_lower(c, out);
  }
  return out;
}

SubtitleIndex index_subtitle_files(std::vector<std::string> paths) {
  SubtitleIndex index;
  // The paths are moved in and `facts` is sized before the loop, so the views and references taken
  // in it stay valid. The maps hold positions, so the order of `paths` must not change afterwards.
  index.paths = std::move(paths);
  index.facts.resize(index.paths.size());
  for (std::size_t n = 0; n < index.paths.size(); ++n) {
    std::string_view path = index.paths[n];
    SubtitleIndex::Facts& facts = index.facts[n];
    std::string_view folder = folder_of(path);
    index.by_folder[std::string(folder)].push_back(n);

    if (auto position = first_subtitle_segment(folder)) {
      facts.in_subtitle_folder = true;
      // Listed under the vault root and every folder down to the subtitle folder's parent.
      std::size_t end = 0;  // the length of the first k segments
      // For "Movies/Film/Subs" the position is 2 and `end` goes 0, 6, 11, which lists the file
      // under "", "Movies" and "Movies/Film". The `min` turns a search that finds no further slash
      // into the folder's full length.
      for (std::size_t k = 0; k <= *position; ++k) {
        index.by_subs_folder[std::string(folder.substr(0, end))].push_back(n);
        end = std::min(folder.find('/', k == 0 ? 0 : end + 1), folder.size());
      }
    }

    facts.folded_stem = fold_name(stem_before_dot(last_name(path)));
    if (facts.folded_stem.size() >= 4) index.by_prefix[prefix_key(facts.folded_stem)].push_back(n);

    if (auto parse = subtitle_parse(path)) {
      facts.key = parse->key;
      facts.year = parse->name.year;
      // A file without a key can still be listed by title below, where `other_subtitles` finds it.
      if (parse->key) index.by_key[*parse->key].push_back({n, parse->name.year});
      std::string title = fold_name(parse->name.title);
      if (!title.empty()) index.by_title[title].push_back(n);
    }
  }
  return index;
}

std::shared_ptr<const SubtitleIndex> new_subtitles_store() { return std::make_shared<const SubtitleIndex>(); }

namespace {

// Both ways of matching end here. Without a parse, a video can still get tracks by its stem or by
// its folder's name.
std::vector<SubtitleTrack> tracks_of(std::string_view video_path, std::optional<Parse> parse,
                                     std::span<const SubtitleIndex* const> indexes) {
  Video video;
  video.path = video_path;
  std::string_view name = last_name(video_path);
  video.stem = stem_before_dot(name);
  video.folder = folder_of(video_path);
  video.folder_name = last_name(video.folder);
  video.folded_stem = fold_name(video.stem);
  video.parse = std::move(parse);

  std::vector<SubtitleTrack> tracks;
  for (const SubtitleIndex* index : indexes) {
    for (std::size_t entry : candidate_entries(*index, video_path, video.parse)) {
      const std::string& p = index->paths[entry];
      if (is_track_of(video, p, index->facts[entry])) tracks.push_back({p, subtitle_label(p, video.stem)});
    }
  }
  sort_subtitle_tracks(tracks);
  // `unique` drops neighbours only, so the sort has to come first. A path found in two indexes
  // gets the same label both times, as the label depends on the path and the video's stem.
  auto last = std::unique(tracks.begin(), tracks.end(),
                          [](const SubtitleTrack& a, const SubtitleTrack& b) { return a.path == b.path; });
  tracks.erase(last, tracks.end());
  return tracks;
}

}  // namespace

std::vector<SubtitleTrack> subtitles_for_video(std::string_view video_path,
                                               std::span<const SubtitleIndex* const> indexes) {
  return tracks_of(video_path, usable_parse(video_path), indexes);
}

// The candidates are offered without the track test, so files that `is_track_of` refused can
// appear here for the user to pick.
std::vector<std::string> other_subtitles(const SubtitleIndex& index, std::string_view video_path,
                                         const std::vector<std::string>& taken, std::size_t limit) {
  auto parse = usable_parse(video_path);
  std::vector<std::size_t> entries = candidate_entries(index, video_path, parse);
  if (parse) {
    std::string title = fold_name(parse->name.title);
    if (!title.empty())
      if (const auto* list = find_in(index.by_title, title)) entries.insert(entries.end(), list->begin(), list->end());
  }
  std::vector<std::string> others;
  std::unordered_set<std::size_t> seen;
  for (std::size_t entry : entries) {
    if (others.size() >= limit) break;
    // The title's list may repeat candidates. The first place counts, so candidates stay ahead of
    // files that share only the title.
    if (!seen.insert(entry).second) continue;
    const std::string& path = index.paths[entry];
    if (std::find(taken.begin(), taken.end(), path) != taken.end()) continue;
    others.push_back(path);
  }
  return others;
}

// The result has one list per video even when there is nothing to match, so callers can go by
// position. Once there are subtitles, every `parsed` is read and must not be null.
std::vector<std::vector<SubtitleTrack>> match_subtitles(std::span<const WalkedVideo> videos,
                                                         std::vector<std::string> subtitles) {
  std::vector<std::vector<SubtitleTrack>> matched(videos.size());
  if (videos.empty() || subtitles.empty()) return matched;
  SubtitleIndex index = index_subtitle_files(std::move(subtitles));
  const SubtitleIndex* indexes[] = {&index};
  for (std::size_t i = 0; i < videos.size(); ++i)
    matched[i] = tracks_of(videos[i].path, usable_parse(*videos[i].parsed), indexes);
  return matched;
}

std::unordered_map<std::string, std::vector<SubtitleTrack>> match_subtitles(const std::vector<std::string>& videos,
                                                                             std::vector<std::string> subtitles) {
  std::unordered_map<std::string, std::vector<SubtitleTrack>> matched;
  if (videos.empty() || subtitles.empty()) return matched;
  SubtitleIndex index = index_subtitle_files(std::move(subtitles));
  const SubtitleIndex* indexes[] = {&index};
  for (const auto& video : videos) {
    auto tracks = subtitles_for_video(video, indexes);
    if (!tracks.empty()) matched.insert_or_assign(video, std::move(tracks));
  }
  return matched;
}

// Labels a track by what its name adds to the video's: "The.Movie.2010.en.forced.srt" beside
// "The.Movie.2010.mkv" gives "English forced". A name that does not open with the video's is
// searched for language words, and its whole stem is used when it has none.
std::string subtitle_label(std::string_view subtitle_path, std::string_view video_stem) {
  std::string_view stem = stem_before_dot(last_name(subtitle_path));
  std::string folded_video = fold_name(video_stem);

  std::string_view rest = stem;
  std::optional<std::string_view> after;
  if (!folded_video.empty()) after = rest_after(stem, folded_video);
  if (after) {
    rest = trim_non_alphanumeric(*after);
    // The names are the same, so the whole stem goes on; for "The.Movie.2010" the last check then
    // sees the video's name again and answers "Subtitles".
    if (rest.empty()) rest = stem;
  } else {
    // Other words are dropped here: "2_English" becomes "English". "SDH" and "forced" count as
    // languages, since they come from the same lookup.
    std::string languages;
    for (std::string_view piece : alphanumeric_pieces(stem)) {
      if (auto label = language_name(piece)) {
        if (!languages.empty()) languages.push_back(' ');
        languages += *label;
      }
    }
    if (!languages.empty()) return languages;
  }

  // Drops a track number before the first underscore, so "2_Commentary" becomes "Commentary". With
  // any character other than a digit before the underscore, the text stays whole.
  auto underscore = rest.find('_');
  if (underscore != std::string_view::npos &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(underscore), is_digit))
    rest.remove_prefix(underscore + 1);

  std::string label, joined;
  for (std::string_view piece : alphanumeric_pieces(rest)) {
    // Lower case is needed for the language table, and it also evens out unknown words:
    // "COMMENTARY" becomes "Commentary".
    std::string word = token_label(ascii_lower(piece));
    joined += word;
    if (!label.empty()) label.push_back(' ');
    label += word;
  }
  // `joined` is folded before the comparison, because its words have been given capitals again.
  if (label.empty() || fold_name(joined) == folded_video) return "Subtitles";
  return label;
}

std::optional<std::string> language_name(std::string_view word) { return language_label(ascii_lower(word)); }

// Expects a lower-case token. A word outside the table keeps its text and gets a capital first
// letter.
std::string token_label(std::string_view token) {
  if (auto label = language_label(token)) return *label;
  if (token.empty()) return {};
  std::size_t at = 0;
  std::int32_t first = next_char(token, at);
  std::string out;
  // A negative result is not a character that can be put in upper case, so its bytes are copied as
  // they are.
  if (first < 0) out.append(token.substr(0, at));
  else append_upper(first, out);
  out.append(token.substr(at));
  return out;
}

}  // namespace pellix::host::media
