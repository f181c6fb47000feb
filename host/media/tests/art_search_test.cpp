// The answers of the two poster-search services.

#include "pellix/host/media/art_search.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pellix::host;
using namespace pellix::host::media;

// An object without the wanted keys is a valid answer, and white space after it is accepted. The
// long answer mixes in keys that have no place in the result, among them "ok", "#TITLE", "rank"
// and a deeply nested "actors". They must be skipped whatever their shape, without disturbing the
// fields read around them.
TEST(FallbackSearch, ReadsOnlyItsFourKeys) {
  EXPECT_TRUE(parse_fallback_search("{}").value().description.empty());
  EXPECT_TRUE(parse_fallback_search("{}\n").value().description.empty());

  auto read = parse_fallback_search(
      R"({"ok":true,"description":[{"#TITLE":"x","title":"Heat","year":null,"type":"Movie","photo_url":[],)"
      R"("rank":1.5e3,"actors":{"list":[{"n":[1,[2,{"d":null}]]}]}},)"
      R"({"title":"Dark","year":2017,"type":"show","photo_url":["https://img/a.jpg","https://img/b.jpg"]},{}]})");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->description.size(), 3u);
  const auto& first = read->description[0];
  EXPECT_EQ(first.title, "Heat");
  // A null year reads as no year, whereas a null title or type is refused in SearchAnswers.
  EXPECT_FALSE(first.year);
  EXPECT_EQ(first.type, "Movie");
  EXPECT_TRUE(first.photo_url.empty());
  EXPECT_EQ(read->description[1].year, std::optional<std::uint16_t>(2017));
  EXPECT_EQ(read->description[1].photo_url.at(0), "https://img/a.jpg");
  // The third entry is an empty object, so a missing title leaves an empty string and does not
  // fail the whole answer.
  EXPECT_EQ(read->description[2].title, "");
}

// A missing poster_path and a null one must both read as no poster, because the fetcher passes
// over such results to reach a later one.
TEST(TmdbSearch, ResultsWithAndWithoutPosters) {
  EXPECT_TRUE(parse_tmdb_search("{}").value().results.empty());
  for (const char* text : {R"({"results":[{}]})", R"({"results":[{"poster_path":null,"id":5}]})"}) {
    auto read = parse_tmdb_search(text);
    ASSERT_TRUE(read) << text;
    ASSERT_EQ(read->results.size(), 1u);
    EXPECT_FALSE(read->results[0].poster_path);
  }
  auto read = parse_tmdb_search(R"({"page":1,"results":[{"poster_path":"/p.jpg","genre_ids":[1,2]}],"total":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->results.at(0).poster_path, std::optional<std::string>("/p.jpg"));
}

TEST(SearchAnswers, RefusedForms) {
  // The year cases mark the bounds of an unsigned 16-bit number: -1 and 65536 lie just outside 0
  // to 65535, and 2010.0 is refused for its form although its value would fit.
  const struct {
    std::string text;
    std::string error;
  } fallback[] = {
      {R"({"description":null})", "invalid type: null, expected a sequence"},
      {R"({"description":[{"photo_url":"https://img/a.jpg"}]})",
       R"(invalid type: string "https://img/a.jpg", expected a sequence)"},
      {R"({"description":[{"photo_url":[null]}]})", "invalid type: null, expected a string"},
      {R"({"description":[{"title":null}]})", "invalid type: null, expected a string"},
      {R"({"description":[{"type":null}]})", "invalid type: null, expected a string"},
      {R"({"description":[{"year":"2010"}]})", R"(invalid type: string "2010", expected u16)"},
      {R"({"description":[{"year":-1}]})", "invalid value: integer `-1`, expected u16"},
      {R"({"description":[{"year":65536}]})", "invalid value: integer `65536`, expected u16"},
      {R"({"description":[{"year":2010.0}]})", "invalid type: floating point `2010.0`, expected u16"},
      {R"({"description":[5]})", "invalid type: integer `5`, expected struct FreeMovieDbResult"},
      {R"({"description":[{"title":"a","title":"a"}]})", "duplicate field `title`"},
      {R"(null)", "invalid type: null, expected struct FreeMovieDbResponse"},
      {R"({}{})", "trailing characters"},
  };
  for (const auto& c : fallback) {
    auto read = parse_fallback_search(c.text);
    ASSERT_FALSE(read) << c.text;
    // The field text holds the reason alone. The position is added by message(), as the two empty
    // inputs at the end show.
    EXPECT_EQ(read.error().text, c.error) << c.text;
  }
  // A null list is refused although a missing one is accepted, and a poster_path may be null but
  // not a number.
  const struct {
    std::string text;
    std::string error;
  } tmdb[] = {
      {R"({"results":null})", "invalid type: null, expected a sequence"},
      {R"({"results":[{"poster_path":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"results":["x"]})", R"(invalid type: string "x", expected struct SearchResult)"},
      {R"(true)", "invalid type: boolean `true`, expected struct SearchResponse"},
  };
  for (const auto& c : tmdb) {
    auto read = parse_tmdb_search(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.error) << c.text;
  }
  EXPECT_EQ(parse_tmdb_search("").error().message(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_fallback_search("").error().message(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
