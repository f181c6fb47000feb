/*
 * Turns guesses about media files into the library's films and series. judge_guess keeps or drops
 * a guess and sets its confidence, make_candidate joins a judged guess to its file's path, size
 * and time, and merge_guess files the candidate in a GroupingState by an id made from kind, title
 * and year. build_items consumes that state, folding undated series into dated ones and sorting.
 * grouping_from_items goes the other way, so candidates can be merged into items built earlier.
 */
#include <algorithm>

#include "pellix/catalog/catalog.h"
#include "pellix/host/core/media_text.h"
#include "pellix/host/core/order.h"
#include "pellix/host/media/index.h"
#include "pellix/net/blake3.h"

namespace pellix::host::media {

namespace {

// Counts runs of characters that are not white space, so leading, trailing and doubled blanks add
// nothing; next_char moves `at` on.
std::size_t word_count(std::string_view title) {
  std::size_t words = 0, at = 0;
  bool in_word = false;
  while (at < title.size()) {
    bool blank = is_white_space(next_char(title, at));
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

// Moves the seasons out of `folded`, which the caller then erases. Episodes of a season both have
// are only appended, so a number can stand twice until build_items thins the list.
void fold_series(LibraryItem& target, LibraryItem& folded) {
  target.confidence = std::min(target.confidence, folded.confidence);
  target.added = std::max(target.added, folded.added);
  for (auto& season : folded.seasons) {
    auto same = std::find_if(target.seasons.begin(), target.seasons.end(),
                             [&](const Season& s) { return s.number == season.number; });
    if (same == target.seasons.end()) {
      target.seasons.push_back(std::move(season));
    } else {
      for (auto& episode : season.episodes) same->episodes.push_back(std::move(episode));
    }
  }
}

}  // namespace

// An episode guess is always kept, the catalog at most raising its confidence to 99; a film guess
// has to earn its place, and none means it is dropped.
std::optional<ParsedName> judge_guess(const ParsedName& guess, const catalog::Catalog* catalog) {
  ParsedName kept = guess;
  if (guess.season && guess.episode) {
    if (catalog && catalog::catalog_verdict(*catalog, true, guess.title, guess.year) == catalog::Verdict::Known)
      kept.confidence = std::max<std::uint8_t>(kept.confidence, 99);
    return kept;
  }
  auto without_catalog = [&]() -> std::optional<ParsedName> {
    if (guess.year || guess.in_category_folder) return kept;
    return std::nullopt;
  };
  if (!catalog) return without_catalog();
  if (!guess.year && !guess.in_category_folder && !guess.has_release_tag) return std::nullopt;
  // A one-word title with just a year can match a catalog film by chance, so it needs one more
  // sign before the catalog is asked.
  bool supported = guess.agrees_with_folder || word_count(guess.title) >= 2 || guess.in_category_folder ||
                   guess.has_release_tag;
  if (supported && catalog::catalog_verdict(*catalog, false, guess.title, guess.year) == catalog::Verdict::Known) {
    kept.confidence = std::max<std::uint8_t>(kept.confidence, 99);
    return kept;
  }
  // A short list of best-known titles cannot tell a film it lacks from a home video.
  if (catalog->kind == catalog::CatalogKind::ShortList) return without_catalog();
  // Too new for the catalog: no older than the year before it was made, and a release tag.
  if (guess.year && std::uint32_t{*guess.year} + 1 >= catalog->stamp / 10000 && guess.has_release_tag) {
    // With a stamp of 20240615 the year 2023 passes, as 2023 + 1 reaches 2024, and 2022 does not.
    // Unconfirmed, the guess is held to 60 at most.
    kept.confidence = std::min<std::uint8_t>(kept.confidence, 60);
    return kept;
  }
  return std::nullopt;
}

// Hashes kind, lower-cased title and year: the film Heat of 1995 is hashed as f:heat:1995, without
// a year as f:heat:, which gives another id. The result is the letter and 16 hex digits.
std::string item_id(ItemKind kind, std::string_view title, std::optional<std::uint16_t> year) {
  char letter = kind == ItemKind::Film ? 'f' : 's';
  std::string text(1, letter);
  text += ':';
  text += unicode_lower(title);
  text += ':';
  if (year) text += std::to_string(*year);
  return letter + net::blake3_hex(text).substr(0, 16);
}

LibraryCandidate make_candidate(std::string path, ParsedName judged, std::uint64_t size, std::int64_t mtime) {
  return LibraryCandidate{std::move(path), std::move(judged.title), judged.year, judged.season, judged.episode,
                          judged.confidence, size, mtime};
}

// Films keep their order in the list; of series sharing an id, the last one wins.
GroupingState grouping_from_items(const std::vector<LibraryItem>& items) {
  GroupingState state;
  for (const auto& item : items) {
    if (item.kind == ItemKind::Film) state.films.push_back(item);
    else state.series.insert_or_assign(item.id, item);
  }
  return state;
}

void merge_guess(GroupingState& state, LibraryCandidate candidate, std::vector<SubtitleTrack> tracks) {
  if (candidate.title.empty()) return;
  if (candidate.is_episode()) {
    std::string id = item_id(ItemKind::Series, candidate.title, candidate.year);
    auto [it, inserted] = state.series.try_emplace(id);
    LibraryItem& series = it->second;
    if (inserted) {
      series.id = id;
      series.kind = ItemKind::Series;
      series.title = candidate.title;
      series.year = candidate.year;
      series.confidence = candidate.confidence;
    }
    // One weak guess lowers the whole series, so its confidence is that of the least certain
    // episode merged.
    series.confidence = std::min(series.confidence, candidate.confidence);
    if (!series.year) series.year = candidate.year;
    series.added = std::max(series.added, candidate.mtime);
    auto season = std::find_if(series.seasons.begin(), series.seasons.end(),
                               [&](const Season& s) { return s.number == *candidate.season; });
    if (season == series.seasons.end()) {
      series.seasons.push_back(Season{*candidate.season, {}});
      season = series.seasons.end() - 1;
    }
    season->episodes.push_back(Episode{*candidate.episode, std::move(candidate.path), std::nullopt, candidate.size,
                                       candidate.mtime, std::move(tracks), std::nullopt});
    return;
  }

  std::string id = item_id(ItemKind::Film, candidate.title, candidate.year);
  auto film = std::find_if(state.films.begin(), state.films.end(), [&](const LibraryItem& f) { return f.id == id; });
  if (film != state.films.end()) {
    film->added = std::max(film->added, candidate.mtime);
    // The largest file of a film wins; of equal sizes, the one merged first.
    if (candidate.size > film->size) {
      // Path, size and subtitles change together, since the tracks belong to the file; title, year
      // and confidence stay those of the first file.
      film->path = std::move(candidate.path);
      film->size = candidate.size;
      film->subtitles = std::move(tracks);
    }
    return;
  }
  LibraryItem item;
  item.id = std::move(id);
  item.kind = ItemKind::Film;
  item.title = std::move(candidate.title);
  item.year = candidate.year;
  item.path = std::move(candidate.path);
  item.size = candidate.size;
  item.added = candidate.mtime;
  item.confidence = candidate.confidence;
  item.subtitles = std::move(tracks);
  state.films.push_back(std::move(item));
}

std::vector<LibraryItem> build_items(GroupingState state) {
  // Series whose titles normalise alike; the map's order keeps each group's ids in id order.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [id, series] : state.series) groups[catalog::normalize_title(series.title)].push_back(id);
  for (const auto& [title, ids] : groups) {
    std::vector<std::string> dated, undated;
    for (const auto& id : ids) (state.series.at(id).year ? dated : undated).push_back(id);
    // With two dated series of one title, say 1978 and 2004, an undated one could belong to
    // either, so all stay apart; with none dated there is no target.
    if (dated.size() != 1) continue;
    LibraryItem& target = state.series.at(dated.front());
    for (const auto& id : undated) {
      fold_series(target, state.series.at(id));
      state.series.erase(id);
    }
  }

  std::vector<LibraryItem> items = std::move(state.films);
  items.reserve(items.size() + state.series.size());
  for (auto& [id, series] : state.series) {
    for (auto& season : series.seasons) {
      // std::unique drops only neighbours with equal numbers, so the sort has to come before it.
      sort_episodes(season.episodes);
      // Each number once, held by its largest file.
      auto last = std::unique(season.episodes.begin(), season.episodes.end(),
                              [](const Episode& a, const Episode& b) { return a.number == b.number; });
      season.episodes.erase(last, season.episodes.end());
    }
    sort_seasons(series.seasons);
    // Summed after the thinning, so dropped duplicates do not count, and from zero, because a
    // series taken from earlier items already carries a total.
    series.size = 0;
    for (const auto& season : series.seasons)
      for (const auto& episode : season.episodes) series.size += episode.size;
    items.push_back(std::move(series));
  }
  sort_library_items(items);
  return items;
}

}  // namespace pellix::host::media
