/*
 * Checks two separate steps: judge_guess keeps, rescores or drops a parsed file name, and the
 * grouping functions turn kept files into films and series. The steps do not feed each other here,
 * because the judging tests build ParsedName values by hand and the grouping tests build
 * LibraryCandidate values. Judging runs without a catalog, with a small catalog, and with the same
 * entries marked as a short list. Grouping has a fixed order of calls: merge_guess adds candidates
 * to a GroupingState one by one, then build_items consumes the state and returns sorted items. For
 * an update, grouping_from_items turns finished items back into a state.
 */
#include <gtest/gtest.h>

#include <variant>

#include "pellix/catalog/catalog.h"
#include "pellix/host/media/index.h"
#include "pellix/net/blake3.h"

namespace {

using namespace pellix::host;
using namespace pellix::host::media;
using pellix::catalog::Catalog;
using pellix::catalog::CatalogEntry;

// Sends the entries through build_catalog and parse_catalog, so the tests judge against a catalog
// that was really serialised and read back. If either step yields its other alternative, std::get
// throws and the test fails there. The leading flag is true for the series, whose years run from
// 2008 to 2013, while each film repeats its single year.
Catalog small_catalog(std::uint32_t stamp) {
  std::vector<CatalogEntry> entries{
      {false, "Heat", 1995, 1995},
      {false, "The Long Road", 2010, 2010},
      {true, "Breaking Bad", 2008, 2013},
  };
  auto blob = pellix::catalog::build_catalog(std::move(entries), stamp);
  return std::get<Catalog>(pellix::catalog::parse_catalog(std::get<std::vector<std::uint8_t>>(blob)));
}

// Leaves season, episode and the folder and tag flags at their defaults, so a test sets only the
// support it wants to examine. The default of 90 suits a film with a year; callers without a year
// pass 55 for films and 45 for episodes.
ParsedName parsed_film(std::string title, std::optional<std::uint16_t> year, std::uint8_t confidence = 90) {
  ParsedName p;
  p.title = std::move(title);
  p.year = year;
  p.confidence = confidence;
  return p;
}

// With a null catalog nothing is rescored: a guess either keeps the confidence it came with or is
// dropped. A year, a category folder or episode numbers are each enough to keep it, which is why
// 55 without any of them fails and 55 in a category folder stays 55.
TEST(JudgeGuess, WithoutCatalog) {
  EXPECT_FALSE(judge_guess(parsed_film("Heat", std::nullopt, 55), nullptr));
  EXPECT_EQ(judge_guess(parsed_film("Heat", 1995), nullptr)->confidence, 90);
  auto in_category = parsed_film("Heat", std::nullopt, 55);
  in_category.in_category_folder = true;
  EXPECT_EQ(judge_guess(in_category, nullptr)->confidence, 55);
  auto episode = parsed_film("Anything", std::nullopt, 45);
  episode.season = 1;
  episode.episode = 2;
  EXPECT_EQ(judge_guess(episode, nullptr)->confidence, 45);
}

TEST(JudgeGuess, WithCatalog) {
  Catalog catalog = small_catalog(20250101);
  // A one-word title the catalog knows still needs support from its folder or a release tag.
  EXPECT_FALSE(judge_guess(parsed_film("Heat", 1995), &catalog));
  auto supported = parsed_film("Heat", 1995);
  supported.in_category_folder = true;
  EXPECT_EQ(judge_guess(supported, &catalog)->confidence, 99);
  // Agreement with the folder name is the second kind of support for a one-word title, and alone
  // it lifts 90 to 99.
  auto agrees = parsed_film("Heat", 1995, 90);
  agrees.agrees_with_folder = true;
  EXPECT_EQ(judge_guess(agrees, &catalog)->confidence, 99);
  // Two words are support enough; "Long Road" is known through its "The " candidate.
  EXPECT_EQ(judge_guess(parsed_film("Long Road", 2011), &catalog)->confidence, 99);
  // No year, no category folder, no release tag: dropped before the catalog is asked.
  auto bare = parsed_film("The Long Road", std::nullopt, 55);
  EXPECT_FALSE(judge_guess(bare, &catalog));

  // Unknown films: only a fresh release survives, capped at 60.
  auto fresh = parsed_film("Brand New Film", 2024, 90);
  fresh.has_release_tag = true;
  EXPECT_EQ(judge_guess(fresh, &catalog)->confidence, 60);
  // Freshness is measured against the catalog's stamp: with 20250101 the year 2024 still passes
  // and 2023 does not. Changing the stamp given to small_catalog can therefore flip these
  // expectations.
  auto older = fresh;
  older.year = 2023;
  EXPECT_FALSE(judge_guess(older, &catalog));
  auto untagged = fresh;
  untagged.has_release_tag = false;
  EXPECT_FALSE(judge_guess(untagged, &catalog));

  // Episodes are always kept; a known series raises them to 99.
  auto episode = parsed_film("Breaking Bad", std::nullopt, 45);
  episode.season = 1;
  episode.episode = 1;
  EXPECT_EQ(judge_guess(episode, &catalog)->confidence, 99);
  episode.title = "Unknown Show";
  EXPECT_EQ(judge_guess(episode, &catalog)->confidence, 45);
}

// Only the kind differs from the previous test. A short list can confirm a title, but a title
// missing from it proves nothing, so unmatched guesses fall back to the rules used without a
// catalog instead of being dropped or capped.
TEST(JudgeGuess, WithShortList) {
  Catalog catalog = small_catalog(20250101);
  catalog.kind = pellix::catalog::CatalogKind::ShortList;
  auto tagged = [](ParsedName p) {
    p.has_release_tag = true;
    return p;
  };
  auto in_category = [](ParsedName p) {
    p.in_category_folder = true;
    return p;
  };
  // Each row gives the expected confidence, or none for a dropped guess. The year has to fit as
  // well as the title: "Long Road" from 2011 matches the 2010 entry and gets 99, while 1950 does
  // not match and keeps 90.
  struct Case {
    const char* what;
    ParsedName guess;
    std::optional<int> confidence;  // none: dropped
  } cases[] = {
      // Known titles keep the catalog's confidence, as with a full catalog.
      {"known, two words", parsed_film("Long Road", 2011), 99},
      {"known, in a category folder", in_category(parsed_film("Heat", 1995)), 99},
      {"known, release tag, no year", tagged(parsed_film("Heat", std::nullopt, 55)), 99},
      // Whatever the list does not vouch for is judged as without a catalog.
      {"unknown with a year", parsed_film("Brand New Film", 2014), 90},
      {"unknown, tagged and fresh: not capped", tagged(parsed_film("Brand New Film", 2024)), 90},
      {"unknown in a category folder", in_category(parsed_film("Brand New Film", std::nullopt, 55)), 55},
      {"known title, other year", parsed_film("Long Road", 1950), 90},
      {"known one word, no support", parsed_film("Heat", 1995), 90},
      {"unknown, no year", tagged(parsed_film("Brand New Film", std::nullopt, 55)), std::nullopt},
      {"bare", parsed_film("Heat", std::nullopt, 55), std::nullopt},
  };
  for (const auto& c : cases) {
    auto judged = judge_guess(c.guess, &catalog);
    // Presence is compared first, so the dereference of c.confidence below is reached only when
    // both sides hold a value.
    ASSERT_EQ(judged.has_value(), c.confidence.has_value()) << c.what;
    if (judged) {
      EXPECT_EQ(judged->confidence, *c.confidence) << c.what;
    }
  }
  auto episode = parsed_film("Unknown Show", std::nullopt, 45);
  episode.season = 1;
  episode.episode = 1;
  EXPECT_EQ(judge_guess(episode, &catalog)->confidence, 45);
  episode.title = "Breaking Bad";
  EXPECT_EQ(judge_guess(episode, &catalog)->confidence, 99);
}

// The id is a kind letter followed by the first 16 hex digits of a BLAKE3 hash, 17 characters in
// all. The hashed text is kind, lower-cased title and year joined by colons, and a missing year
// leaves the last field empty, as in "s:show:". Changing this text would change the ids of
// existing items.
TEST(ItemId, FromKindTitleAndYear) {
  EXPECT_EQ(item_id(ItemKind::Film, "Heat", 1995), "f" + pellix::net::blake3_hex("f:heat:1995").substr(0, 16));
  EXPECT_EQ(item_id(ItemKind::Series, "Show", std::nullopt), "s" + pellix::net::blake3_hex("s:show:").substr(0, 16));
  // Full lower-casing, final sigma included.
  EXPECT_EQ(item_id(ItemKind::Film, "ΟΔΟΣ", std::nullopt), "f" + pellix::net::blake3_hex("f:οδος:").substr(0, 16));
  EXPECT_EQ(item_id(ItemKind::Film, "x", std::nullopt).size(), 17u);
}

// LibraryCandidate takes confidence before size and mtime, while this helper takes it last so that
// it can have a default. Keep the two orders apart when adding a field.
LibraryCandidate episode(std::string path, std::string title, std::optional<std::uint16_t> year,
                         std::uint16_t season, std::uint16_t number, std::uint64_t size, std::int64_t mtime,
                         std::uint8_t confidence = 95) {
  return LibraryCandidate{std::move(path), std::move(title), year, season, number, confidence, size, mtime};
}

LibraryCandidate film_file(std::string path, std::string title, std::optional<std::uint16_t> year,
                           std::uint64_t size, std::int64_t mtime) {
  return LibraryCandidate{std::move(path), std::move(title), year, std::nullopt, std::nullopt, 90, size, mtime};
}

// Both merge orders must give the same item, so the choice cannot depend on which copy was scanned
// first. Path, size and subtitles come from the larger file, but added is the latest mtime of the
// two: 100 from the small copy, although the kept file has 50.
TEST(Grouping, TwoCopiesOfAFilmKeepTheLargerFile) {
  for (bool larger_first : {true, false}) {
    GroupingState state;
    auto small = film_file("a/Heat.mkv", "Heat", 1995, 4'000'000'000, 100);
    auto large = film_file("b/Heat.mkv", "Heat", 1995, 9'000'000'000, 50);
    std::vector<SubtitleTrack> large_tracks{{"b/Heat.srt", "Subtitles"}};
    if (larger_first) {
      merge_guess(state, large, large_tracks);
      merge_guess(state, small, {});
    } else {
      merge_guess(state, small, {});
      merge_guess(state, large, large_tracks);
    }
    auto items = build_items(std::move(state));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, "b/Heat.mkv");
    EXPECT_EQ(items[0].size, 9'000'000'000u);
    EXPECT_EQ(items[0].added, 100);
    EXPECT_EQ(items[0].subtitles, large_tracks);
  }
}

// A series sums up its files: confidence is the lowest seen (88 among 95s) and added is the latest
// mtime (30). Seasons and episodes come out in number order although they were merged out of
// order, so index 1 of season 1 is episode 3. The series itself has no path.
TEST(Grouping, SeriesAcrossFoldersWithRepeatedEpisode) {
  GroupingState state;
  merge_guess(state, episode("A/Show.S01E03.mkv", "Show", std::nullopt, 1, 3, 700, 10), {});
  merge_guess(state, episode("B/Show.S02E01.mkv", "Show", std::nullopt, 2, 1, 500, 30, 88), {});
  merge_guess(state, episode("C/Show.S01E03.mkv", "Show", std::nullopt, 1, 3, 1400, 20), {});
  merge_guess(state, episode("A/Show.S01E01.mkv", "Show", std::nullopt, 1, 1, 100, 5), {});
  auto items = build_items(std::move(state));
  ASSERT_EQ(items.size(), 1u);
  const auto& show = items[0];
  EXPECT_EQ(show.kind, ItemKind::Series);
  EXPECT_FALSE(show.path);
  EXPECT_EQ(show.confidence, 88);
  EXPECT_EQ(show.added, 30);
  ASSERT_EQ(show.seasons.size(), 2u);
  ASSERT_EQ(show.seasons[0].episodes.size(), 2u);
  EXPECT_EQ(show.seasons[0].episodes[1].path, "C/Show.S01E03.mkv");  // the larger file of episode 3
  EXPECT_EQ(show.size, 100u + 1400u + 500u);                         // after the duplicate went
}

// The year-less episodes arrive both before and after the dated one, so folding must not depend on
// order. The merged series takes the dated id and year, and still keeps the lowest confidence, 80,
// and the latest mtime, 3.
TEST(Grouping, YearLessSeriesFoldsIntoItsOneDatedNamesake) {
  GroupingState state;
  merge_guess(state, episode("Show S01E01.mkv", "Show", std::nullopt, 1, 1, 10, 1, 80), {});
  merge_guess(state, episode("Show (2019)/Show S01E02.mkv", "Show", 2019, 1, 2, 10, 2), {});
  merge_guess(state, episode("Show S02E01.mkv", "Show", std::nullopt, 2, 1, 10, 3), {});
  auto items = build_items(std::move(state));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, item_id(ItemKind::Series, "Show", 2019));
  EXPECT_EQ(items[0].year, 2019);
  EXPECT_EQ(items[0].confidence, 80);
  EXPECT_EQ(items[0].added, 3);
  ASSERT_EQ(items[0].seasons.size(), 2u);
  EXPECT_EQ(items[0].seasons[0].episodes.size(), 2u);

  // Two dated namesakes: nothing folds, the year-less one stays a third series.
  GroupingState apart;
  merge_guess(apart, episode("x1.mkv", "Show", 2005, 1, 1, 1, 1), {});
  merge_guess(apart, episode("x2.mkv", "Show", 2019, 1, 1, 1, 1), {});
  merge_guess(apart, episode("x3.mkv", "show", std::nullopt, 1, 1, 1, 1), {});
  EXPECT_EQ(build_items(std::move(apart)).size(), 3u);
}

// The candidate with an empty title leaves no item, so four merges give three. Sorting ignores
// case: plain byte order would put "Alien" before "alien". The film and the series share a title
// apart from case, yet stay separate because their kinds differ.
TEST(Grouping, EmptyTitlesAndOrder) {
  GroupingState state;
  merge_guess(state, film_file("x.mkv", "", 2000, 1, 1), {});
  merge_guess(state, film_file("b.mkv", "Aliens", 1986, 1, 1), {});
  merge_guess(state, film_file("a.mkv", "Alien", 1979, 1, 1), {});
  merge_guess(state, episode("s.mkv", "alien", std::nullopt, 1, 1, 1, 1), {});
  auto items = build_items(std::move(state));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "alien");
  EXPECT_EQ(items[1].title, "Alien");
  EXPECT_EQ(items[2].title, "Aliens");
}

// An update must extend existing items as if all files had been merged in one run. Season 1 gains
// an episode, season 3 is new, and the size becomes 10 + 10 + 10 = 30. The first items are not
// moved into the new state because the film is compared with its old self at the end.
TEST(Grouping, SeededFromItemsForAnUpdate) {
  GroupingState first;
  merge_guess(first, episode("Show S01E01.mkv", "Show", std::nullopt, 1, 1, 10, 1), {});
  merge_guess(first, film_file("Heat.mkv", "Heat", 1995, 5, 1), {});
  auto items = build_items(std::move(first));

  auto state = grouping_from_items(items);
  merge_guess(state, episode("Show S01E02.mkv", "Show", std::nullopt, 1, 2, 10, 2), {});
  merge_guess(state, episode("Show S03E01.mkv", "Show", std::nullopt, 3, 1, 10, 2), {});
  auto updated = build_items(std::move(state));
  ASSERT_EQ(updated.size(), 2u);
  const auto& show = updated[1];
  ASSERT_EQ(show.seasons.size(), 2u);
  EXPECT_EQ(show.seasons[0].episodes.size(), 2u);
  EXPECT_EQ(show.size, 30u);
  EXPECT_EQ(updated[0], items[0]);  // the film is untouched
}

}  // namespace
