/*
 * Turns a media path into a guess at the film or episode it holds: title, year, season, episode
 * and a confidence number. parse_media_path drives the rest: it splits the path, turns away names
 * that are no video and extras, then weighs the numbers in the file name against the folders above
 * it. A season folder hands the title to the folder over it, while a film's title comes from its
 * own name unless that name says nothing. Nothing is shared between calls but constant tables,
 * whose words are all lower-case, so a word is lowered before it is looked up.
 */
#include "pellix/host/media/parse.h"

#include <algorithm>
#include <array>
#include <vector>

#include "pellix/catalog/catalog.h"
#include "pellix/host/core/media_text.h"

namespace pellix::host::media {

namespace {

// The tables are deliberate as they stand. VIDEO_EXTENSIONS is not the video list of the media
// kind (that one also has "mts"): it decides which files may become library items.
constexpr std::array<std::string_view, 18> VIDEO_EXTENSIONS = {
    "mkv", "mp4", "avi", "mov", "m4v", "wmv", "flv", "mpg", "vob",
    "ogv", "asf", "3gp", "webm", "m2ts", "mpeg", "divx", "rmvb", "ts"};


// Compared by is_extra after "-", "." and "_" have become spaces, so an entry holding one of those
// could never match.
constexpr std::array<std::string_view, 21> EXTRA_WORDS = {
    "sample",        "trailer",   "trailers",      "extras",  "featurette", "featurettes",
    "behind the scenes", "behindthescenes", "deleted scenes", "deletedscenes", "interview",
    "interviews",    "bloopers",  "shorts",        "other",   "scenes",     "bonus",
    "making of",     "makingof",  "proof",         "screens"};

// Compared with a whole folder name in which "_" and "-" are already spaces, which is why "tv
// shows" stands here and "tv-shows" need not.
constexpr std::array<std::string_view, 11> CATEGORY_FOLDERS = {
    "tv", "film", "movie", "films", "shows", "movies", "cinema", "series", "tvshows", "tv shows", "tv series"};

// Each entry is one unbroken run of letters and digits, because has_release_tag cuts a stem at
// everything else and joins at most two neighbouring pieces.
constexpr std::array<std::string_view, 30> RELEASE_TAGS = {
    "2160p", "1440p", "1080p", "720p",  "576p",  "480p", "4k",   "uhd",  "bluray", "brrip",
    "bdrip", "bdremux", "remux", "webdl", "webrip", "hdtv", "dvdrip", "hdrip", "x264", "x265",
    "h264",  "h265",  "hevc",  "av1",   "xvid",  "10bit", "amzn", "dsnp", "hmax",   "atvp"};

// The first of these words ends a title in clean_title. Dots are spaces by then, so "H.264"
// arrives as "H" and "264" and it is the entry "h" that stops there; "5.1" stops at "5" in the
// same way.
constexpr std::array<std::string_view, 88> RELEASE_TOKENS = {
    "2160p",  "1080p",    "1440p",    "720p",   "576p",     "480p",   "360p",     "4k",      "8k",
    "uhd",    "hdr10",    "hdr",      "dolby",  "dv",       "bluray", "blu-ray",  "brrip",   "bdrip",
    "bdremux", "remux",   "web-dl",   "webdl",  "webrip",   "web",    "hdtv",     "pdtv",    "dvdrip",
    "dvdscr", "hdrip",    "cam",      "ts",     "tc",       "x264",   "x265",     "h264",    "h265",
    "h",      "avc",      "hevc",     "av1",    "xvid",     "divx",   "mpeg2",    "10bit",   "8bit",
    "aac",    "ac3",      "eac3",     "dd5",    "ddp5",     "ddp",    "dts",      "dtshd",   "truehd",
    "atmos",  "flac",     "mp3",      "opus",   "5",        "7",      "multi",    "dual",    "dubbed",
    "subbed", "subs",     "proper",   "repack", "extended", "unrated", "uncut",   "remastered", "imax",
    "limited", "internal", "complete", "season", "hybrid",  "sdr",    "hq",       "amzn",    "nf",
    "dsnp",   "hmax",     "atvp",     "hulu",   "ita",      "eng",    "jpn"};

// The picture resolutions among the release tokens.
constexpr std::array<std::string_view, 9> RESOLUTIONS = {"2160p", "1440p", "1080p", "720p", "576p",
                                                         "480p",  "360p",  "4k",    "8k"};

// Stems that say nothing of the film, written as clean_title leaves them: "VTS_01_1" becomes "VTS
// 01 1" and matches the last entry once lowered.
constexpr std::array<std::string_view, 7> GENERIC_STEMS = {"film",  "main",    "movie",   "video",
                                                           "index", "title00", "vts 01 1"};

constexpr std::array<std::string_view, 3> SEASON_PREFIXES = {"season", "series", "s"};

// An exact, case-sensitive match, so the caller lowers the word first.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The longest word of a table: nothing longer can be in it, so longer words need not be looked up.
template <std::size_t N>
constexpr std::size_t longest(const std::array<std::string_view, N>& table) {
  std::size_t size = 0;
  for (std::string_view word : table) size = std::max(size, word.size());
  return size;
}

// The path's "/"-separated segments without the empty ones ("a//b/" has two).
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    // For the last segment find gives npos, which min turns into the size; start then becomes size
    // + 1 and the loop ends.
    auto at = std::min(path.find('/', start), path.size());
    if (at > start) segments.push_back(path.substr(start, at - start));
    start = at + 1;
  }
  return segments;
}

// Bytes outside ASCII count as neither letter nor digit here, so an accented letter separates
// words for the functions that use this.
constexpr bool is_ascii_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Leading and trailing characters that are neither letters nor numbers removed.
std::string_view strip_non_alphanumeric(std::string_view token) {
  // A start equal to the token's size means that nothing was found yet. "(2019)" ends with start 1
  // and end 5, giving "2019"; "--" leaves end at 0 and gives an empty view. Punctuation inside, as
  // in "Spider-Man", stays.
  std::size_t start = token.size(), end = 0, at = 0;
  while (at < token.size()) {
    std::size_t before = at;
    if (is_alphanumeric(next_char(token, at))) {
      if (start == token.size()) start = before;
      end = at;
    }
  }
  return start < end ? token.substr(start, end - start) : std::string_view{};
}

// The tokens are views into the text, which must outlive them and stay unchanged while they are
// used.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0, token_start = std::string_view::npos;
  while (at < text.size()) {
    std::size_t before = at;
    bool blank = is_white_space(next_char(text, at));
    if (blank && token_start != std::string_view::npos) {
      tokens.push_back(text.substr(token_start, before - token_start));
      token_start = std::string_view::npos;
    } else if (!blank && token_start == std::string_view::npos) {
      token_start = before;
    }
  }
  if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start));
  return tokens;
}

// A token whose stripped form opens with exactly four digits making a year of 1900..2099.
bool is_year_token(std::string_view token) {
  std::string_view stripped = strip_non_alphanumeric(token);
  std::size_t digits = 0;
  while (digits < stripped.size() && is_digit(stripped[digits])) ++digits;
  // A longer run such as "20195" is no year, but letters may follow the four digits. "1080p" and
  // "2160p" pass this test and fall to the range below.
  if (digits != 4) return false;
  int value = (stripped[0] - '0') * 1000 + (stripped[1] - '0') * 100 + (stripped[2] - '0') * 10 + (stripped[3] - '0');
  return value >= 1900 && value <= 2099;
}

// The stem of a name: before its last ".", else the whole name.
std::string_view name_stem(std::string_view name) {
  auto parts = split_extension(name);
  return parts ? parts->stem : name;
}

// The title part of an episode's stem: what stands before "s<digits>" or "<digits>x<digits>".
std::string_view title_part(std::string_view stem) {
  // Offsets found in the lowered copy are used to cut the original stem, so lowering must keep
  // every byte in its place.
  std::string lower = ascii_lower(stem);
  for (std::size_t p = 0; p < lower.size(); ++p) {
    if (lower[p] == 's') {
      auto n = read_number(lower, p + 1);
      if (n && n->end > p + 1) return stem.substr(0, p);
    }
    if (p > 0 && lower[p] == 'x' && is_digit(lower[p - 1])) {
      auto n = read_number(lower, p + 1);
      if (n && n->end > p + 1) {
        // Steps back over the season's digits so that they stay out of the title: "Show 12x01"
        // gives "Show ".
        std::size_t run = p;
        while (run > 0 && is_digit(lower[run - 1])) --run;
        return stem.substr(0, run);
      }
    }
  }
  // A "Show season 2 episode 3" stem comes back whole; clean_title then stops at "season", which
  // is one of the RELEASE_TOKENS.
  return stem;
}

// Whether the run of digits at [start, end) of the text is a picture resolution such as 1080p or
// 4K, a word of its own: a release names one, and it is never an episode's number.
bool is_resolution(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && is_ascii_alnum(text[start - 1])) return false;
  // The digits must be followed by one unit letter and then by the end of the word, so "4kids" is
  // not taken for 4K.
  if (end >= text.size() || (end + 1 < text.size() && is_ascii_alnum(text[end + 1]))) return false;
  const char unit = ascii_lower(text[end]);
  if (unit != 'p' && unit != 'k') return false;
  return contains(RESOLUTIONS, ascii_lower(text.substr(start, end + 1 - start)));
}

// The value of the last run of digits in the text that is not a resolution; 0 without one or above
// 65535.
std::uint16_t last_number(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    while (end > 0 && !is_digit(text[end - 1])) --end;
    if (end == 0) return 0;
    std::size_t start = end;
    while (start > 0 && is_digit(text[start - 1])) --start;
    if (!is_resolution(text, start, end)) {
      auto n = read_number(text, start);
      return n ? n->value : 0;
    }
    // Goes on to the left of the resolution: "07 - Pilot 1080p" passes over 1080 and yields 7.
    end = start;
  }
}

// Weighs a film's own name against the folder above it. A year lifts the confidence to 85 or 90;
// without one it stays at 60 or 55, on the other side of the 70 that library.h names
// certain_confidence. The title can be empty, as for the stem "1080p" with no folder above.
ParsedName film_guess(std::string_view stem, std::string_view parent) {
  ParsedName out;
  std::string t = clean_title(stem);
  auto y = find_year(stem);
  std::string p = clean_title(parent);
  auto py = find_year(parent);
  // A generic name gives way to its folder: "Heat (1995)/movie.mkv" becomes "Heat", 1995, with
  // confidence 85. Without a folder the generic name itself has to serve as the title.
  if ((t.empty() || contains(GENERIC_STEMS, ascii_lower(t))) && !parent.empty()) {
    out.title = std::move(p);
    out.year = py;
    out.confidence = py ? 85 : 60;
    out.agrees_with_folder = true;
  } else if (!p.empty() && catalog::normalize_title(p) == catalog::normalize_title(t)) {
    out.title = std::move(t);
    out.agrees_with_folder = true;
    // The folder's year may fill in only because both titles agree: "Heat (1995)/Heat.mkv" gets
    // 1995 and confidence 90.
    out.year = y ? y : py;
    out.confidence = out.year ? 90 : 55;
  } else {
    out.title = std::move(t);
    // The folder has another title here, so its year is not borrowed: "Best of 1995/Heat.mkv"
    // stays without a year, at 55.
    out.year = y;
    out.confidence = y ? 90 : 55;
  }
  return out;
}

// The folder that names a disc copied whole: the one above VIDEO_TS for a DVD, above BDMV/STREAM for
// a Blu-ray. The names of the files inside are the disc's own and never the film's.
std::optional<std::string_view> disc_folder(std::span<const std::string_view> folders) {
  const std::size_t f = folders.size();
  // With nothing above VIDEO_TS there is no folder to name the disc, and the caller falls back to
  // the ordinary film guess.
  if (f >= 2 && ascii_lower(folders[f - 1]) == "video_ts") return folders[f - 2];
  if (f >= 3 && ascii_lower(folders[f - 1]) == "stream" && ascii_lower(folders[f - 2]) == "bdmv") return folders[f - 3];
  return std::nullopt;
}

}  // namespace

// Gives none for an empty path, a name without a video extension, or an extra. Otherwise the first
// branch that fits decides: numbers in the name with a season folder, numbers in the name alone, a
// season folder alone, a copied disc, then a plain film. The order matters, since a season folder
// is also a parent folder and would pass for a film's title in the last branch.
std::optional<ParsedName> parse_media_path(std::string_view path) {
  std::vector<std::string_view> components = path_segments(path);
  if (components.empty()) return std::nullopt;
  std::string_view name = components.back();
  std::span<const std::string_view> folders(components.data(), components.size() - 1);
  if (!is_video_name(name)) return std::nullopt;
  if (is_extra(path)) return std::nullopt;

  std::string_view stem = name_stem(name);
  bool category = in_category_folder(folders);
  bool release = has_release_tag(stem);
  auto se = find_season_episode(stem);
  auto season_folder = find_season_folder(folders);
  const std::size_t f = folders.size();
  std::string_view parent = f == 0 ? std::string_view{} : folders[f - 1];
  // Call this only after find_season_folder has matched: there is then at least one folder, and
  // index 0 exists. For "TV/Show/Season 1" f is 3 and depth 0, so the index is 1, "Show".
  auto show_folder = [&](std::size_t depth) {
    // The folder above the season folder, or the first folder when the season folder is the first.
    std::size_t index = f >= depth + 2 ? f - depth - 2 : 0;
    return folders[index];
  };

  ParsedName out;
  if (se && season_folder) {
    std::string_view show = show_folder(season_folder->depth);
    out.title = clean_title(show);
    out.year = find_year(show);
    // The file's own numbers win over the folder's: "Show/Season 1/S02E03.mkv" is season 2.
    out.season = se->season;
    out.episode = se->episode;
    out.confidence = 95;
  } else if (se) {
    // "Show.2019.S01E02" leaves "Show.2019." here, which cleans to "Show", while the year is read
    // from the whole stem. A bare "S01E02" leaves nothing, and the parent folder names the show
    // instead, with less confidence.
    std::string title = clean_title(title_part(stem));
    if (!title.empty()) {
      out.title = std::move(title);
      out.year = find_year(stem);
      out.confidence = 88;
    } else {
      out.title = clean_title(parent);
      out.year = find_year(parent);
      out.confidence = 80;
    }
    out.season = se->season;
    out.episode = se->episode;
  } else if (season_folder) {
    std::string_view show = show_folder(season_folder->depth);
    out.title = clean_title(show);
    out.year = find_year(show);
    out.season = season_folder->season;
    // Only the folder gave a season, so the last number in the name is taken for the episode:
    // "Season 2/07 - Pilot 1080p.mkv" is episode 7.
    out.episode = last_number(stem);
    // An episode of 0 means that no usable number was found. It is still stored, but the
    // confidence drops from 78 to 45.
    out.confidence = *out.episode != 0 ? 78 : 45;
  } else if (auto disc = disc_folder(folders)) {
    // The empty stem forces film_guess to take its title and year from the disc's folder: "Heat
    // (1995)/VIDEO_TS/VTS_01_1.VOB" gives "Heat", 1995, at 85.
    out = film_guess({}, *disc);
  } else {
    out = film_guess(stem, parent);
  }
  // The two flags are only passed along for the caller to weigh; they change neither the branch
  // taken nor the confidence.
  out.in_category_folder = category;
  out.has_release_tag = release;
  return out;
}

// Keeps the words up to the year or the first release token, whichever comes first, joined by
// single spaces. "Blade.Runner.2049.2017.1080p" has its last year at 2017 and so becomes "Blade
// Runner 2049".
std::string clean_title(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '.' || c == '_') c = ' ';
  }
  for (char& c : spaced) {
    if (c == '[' || c == ']' || c == '{' || c == '}') c = ' ';
  }
  // These views point into `spaced`, so it must not be altered from here on.
  std::vector<std::string_view> tokens = split_white_space(spaced);

  // The last year token of the text ends the title, once a word stands before it.
  std::size_t year_token = tokens.size();
  for (std::size_t i = tokens.size(); i-- > 0;) {
    if (strip_non_alphanumeric(tokens[i]).empty()) continue;
    if (is_year_token(tokens[i])) {
      year_token = i;
      break;
    }
  }

  std::string title;
  bool kept = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Without `kept`, a film named by a year would lose its title: "1917.1080p" keeps "1917" and
    // then stops at "1080p".
    if (i == year_token && kept) break;
    std::string_view word = strip_non_alphanumeric(tokens[i]);
    if (word.empty()) continue;
    // The size test comes first so that long words are never copied just to be lowered. A match on
    // the very first word leaves the title empty.
    if (word.size() <= longest(RELEASE_TOKENS) && contains(RELEASE_TOKENS, ascii_lower(word))) break;
    if (kept) title.push_back(' ');
    title.append(word);
    kept = true;
  }
  return title;
}

// The last fitting year wins, since a title may hold one of its own: "Blade Runner 2049 (2017)"
// gives 2017.
std::optional<std::uint16_t> find_year(std::string_view text) {
  auto digit_at = [&](std::size_t i) { return i < text.size() && is_digit(text[i]); };
  auto separator_at = [&](std::size_t i) {
    return i < text.size() && (text[i] == '-' || text[i] == '.' || text[i] == '/' || text[i] == '_');
  };
  std::optional<std::uint16_t> year;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // The index already stands past the whole run, so no four digits are picked out of a longer
    // number.
    if (i - start != 4) continue;
    // A picture size such as 1920x1080.
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X') && digit_at(i + 1)) continue;
    // A date written year first, such as 2019-05-12.
    if (separator_at(i) && digit_at(i + 1) && digit_at(i + 2) && separator_at(i + 3) && digit_at(i + 4) &&
        digit_at(i + 5) && !digit_at(i + 6))
      continue;
    int value = (text[start] - '0') * 1000 + (text[start + 1] - '0') * 100 + (text[start + 2] - '0') * 10 +
                (text[start + 3] - '0');
    if (value >= 1900 && value <= 2099) year = static_cast<std::uint16_t>(value);
  }
  return year;
}

// Tries the three notations from the most to the least distinct and returns the first that reads
// fully. The first two accept an episode 0.
std::optional<SeasonEpisode> find_season_episode(std::string_view stem) {
  std::string s = ascii_lower(stem);

  // s01e02, S01.E02, S1 - E2
  for (std::size_t p = s.find('s'); p != std::string::npos; p = s.find('s', p + 1)) {
    auto season = read_number(s, p + 1);
    // An end equal to p + 1 means that no digit follows the "s", as with the last letter of
    // "Friends" in "Friends.S01E02"; the search then moves on to the next "s".
    if (!season || season->end == p + 1 || season->end >= s.size()) continue;
    std::size_t q = season->end;
    while (q < s.size() && !is_ascii_alnum(s[q])) ++q;
    if (q >= s.size() || s[q] != 'e') continue;
    auto episode = read_number(s, q + 1);
    if (!episode || episode->end == q + 1) continue;
    return SeasonEpisode{season->value, episode->value};
  }

  // 1x05, 12x01; a picture size has four digits before its "x".
  for (std::size_t p = s.find('x', 1); p != std::string::npos; p = s.find('x', p + 1)) {
    std::size_t run = p;
    while (run > 0 && is_digit(s[run - 1])) --run;
    // A run of 0 is an "x" without digits before it, as in ".x264".
    if (p - run < 1 || p - run > 2) continue;
    auto season = read_number(s, run);
    auto episode = read_number(s, p + 1);
    if (!season || !episode || episode->end == p + 1) continue;
    return SeasonEpisode{season->value, episode->value};
  }

  // "season 2 episode 3"
  constexpr std::string_view season_word = "season ";
  constexpr std::string_view episode_word = "episode ";
  auto at = s.find(season_word);
  if (at == std::string::npos) return std::nullopt;
  auto season = read_number(s, at + season_word.size());
  if (!season) return std::nullopt;
  auto ep_at = s.find(episode_word);
  if (ep_at == std::string::npos) return std::nullopt;
  auto episode = read_number(s, ep_at + episode_word.size());
  // Without digits read_number gives 0, so this also turns away "episode one".
  if (!episode || episode->value < 1) return std::nullopt;
  return SeasonEpisode{season->value, episode->value};
}

// Searches from the innermost folder outwards; depth 0 is the folder holding the file. For
// "Show/Season 2/Disc 1" the answer is depth 1, season 2.
std::optional<SeasonFolder> find_season_folder(std::span<const std::string_view> folders) {
  for (std::size_t depth = 0; depth < folders.size(); ++depth) {
    std::string_view trimmed = trim_white_space(folders[folders.size() - 1 - depth]);
    // Every name looked for begins with an "s".
    if (trimmed.empty() || ascii_lower(trimmed.front()) != 's') continue;
    std::string name = ascii_lower(trimmed);
    // Specials count as season 0.
    if (name == "special" || name == "specials") return SeasonFolder{depth, 0};
    for (std::string_view prefix : SEASON_PREFIXES) {
      // The name must be longer than the prefix, so a plain "Series" folder is no season here;
      // under the prefix "s" it leaves "eries", which is not a number.
      if (name.size() <= prefix.size() || !std::string_view(name).starts_with(prefix)) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size());
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '-' || rest[0] == '.' || rest[0] == '_'))
        rest.remove_prefix(1);
      // Everything after the prefix must be digits. This keeps "Show" and "Season 1 Extras" from
      // matching, and lets "Season 2" fail under "s" after it was tried under "season".
      if (rest.empty() || !std::all_of(rest.begin(), rest.end(), is_digit)) continue;
      auto n = read_number(rest, 0);
      if (!n) continue;
      return SeasonFolder{depth, n->value};
    }
  }
  return std::nullopt;
}

// Reads digits from `start` and reports where they end. No digit there is not a failure: the value
// is 0 and the end equals `start`, which callers have to check if they need a number. None is
// returned only above 65535.
std::optional<NumberRead> read_number(std::string_view chars, std::size_t start) {
  std::uint32_t value = 0;
  std::size_t at = start;
  while (at < chars.size() && is_digit(chars[at])) {
    value = value * 10 + static_cast<std::uint32_t>(chars[at] - '0');
    // Checked after each digit, so the value never passes 655359 and the 32-bit sum cannot wrap,
    // however long the run is.
    if (value > 65535) return std::nullopt;
    ++at;
  }
  return NumberRead{static_cast<std::uint16_t>(value), at};
}

// Looks at every level, but a folder must match as a whole: "TV-Shows" counts, "My Movies" does
// not.
bool in_category_folder(std::span<const std::string_view> folders) {
  for (std::string_view folder : folders) {
    std::string_view trimmed = trim_white_space(folder);
    if (trimmed.size() > longest(CATEGORY_FOLDERS)) continue;
    std::string name = ascii_lower(trimmed);
    std::replace(name.begin(), name.end(), '_', ' ');
    std::replace(name.begin(), name.end(), '-', ' ');
    if (contains(CATEGORY_FOLDERS, name)) return true;
  }
  return false;
}

// Cuts the stem into lowered runs of letters and digits and looks up each one, then each joined
// with its right neighbour.
bool has_release_tag(std::string_view stem) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < stem.size()) {
    if (!is_ascii_alnum(stem[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < stem.size() && is_ascii_alnum(stem[i])) ++i;
    pieces.push_back(ascii_lower(stem.substr(start, i - start)));
  }
  constexpr std::size_t tag_size = longest(RELEASE_TAGS);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].size() > tag_size) continue;
    if (contains(RELEASE_TAGS, pieces[k])) return true;
    // Finds tags written with a separator: "WEB-DL" gives "web" and "dl", which join to "webdl",
    // and "H.264" joins to "h264".
    if (k + 1 < pieces.size() && pieces[k].size() + pieces[k + 1].size() <= tag_size &&
        contains(RELEASE_TAGS, pieces[k] + pieces[k + 1]))
      return true;
  }
  return false;
}

// One matching segment is enough, so a video under "Trailers" is an extra whatever its own name.
bool is_extra(std::string_view path) {
  std::string lower;  // one buffer for every segment
  for (std::string_view component : path_segments(path)) {
    lower.assign(component);
    for (char& c : lower) c = ascii_lower(c);
    auto dot = lower.rfind('.');
    // The extension has to go before dots become spaces, or "trailer.mkv" would turn into "trailer
    // mkv" and match nothing.
    if (dot != std::string::npos) lower.resize(dot);
    for (char& c : lower) {
      if (c == '-' || c == '.' || c == '_') c = ' ';
    }
    std::string_view word = trim_white_space(lower);
    for (std::string_view extra : EXTRA_WORDS) {
      if (word == extra) return true;
      // The word may also close a longer name after a separator: "Heat-trailer" matches, but
      // "another" does not match "other". The size test keeps the index of the character before it
      // in range.
      if (word.size() > extra.size() && word.ends_with(extra) && word[word.size() - extra.size() - 1] == ' ')
        return true;
    }
  }
  return false;
}

bool is_video_name(std::string_view name) {
  auto dot = name.rfind('.');
  // A name that is all extension (".mkv") or ends in a dot is refused.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  return contains(VIDEO_EXTENSIONS, ascii_lower(name.substr(dot + 1)));
}

// Splits at the last dot, so "a.b.mkv" gives "a.b" and "mkv". Unlike is_video_name it accepts a
// dot at either end, which leaves an empty stem or extension; both parts are views into the name.
std::optional<NameParts> split_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return NameParts{name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace pellix::host::media
