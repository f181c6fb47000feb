/*
 * Checks the catalog from title text to verdict and from raw bytes to parsed columns. Table tests
 * pin the normalised keys, character classes and candidate titles that a lookup rests on; the
 * lookup tests then send entries through build_catalog and parse_catalog, so both halves must
 * agree on the format. The format tests skip the builder and compress hand-written payloads, which
 * lets them reach errors a correct builder would not produce. Apart from the embedded catalog, the
 * tests share no state.
 */
#include "pellix/catalog/catalog.h"
#include "pellix/catalog/unicode.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>

namespace {

using pellix::catalog::Catalog;
using pellix::catalog::CatalogEntry;
using pellix::catalog::CatalogError;
using pellix::catalog::Verdict;

// Builds a blob and parses it back, so lookups run on what a reader would see. If either step
// returns its error instead, std::get throws and the test fails there.
Catalog build(std::vector<CatalogEntry> entries) {
  auto blob = pellix::catalog::build_catalog(std::move(entries), 20261201);
  auto parsed = pellix::catalog::parse_catalog(std::get<std::vector<std::uint8_t>>(blob));
  return std::get<Catalog>(parsed);
}

TEST(NormalizeTitle, Table) {
  // Some rows show the order of steps: ½ decomposes to 1, a fraction slash and 2, and dropping the
  // slash leaves 12. İ loses its combining dot after lowercasing. ß stays, since this is
  // lowercasing and not case folding.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Crème Brûlée", "cremebrulee"}, {"Salt & Pepper", "saltandpepper"}, {"½", "12"},
      {"ﬁ", "fi"},                     {"Straße", "straße"},               {"Ⅷ", "viii"},
      {"Ｔｈｅ", "the"},               {"İ", "i"},                         {"!!!", ""},
      {"The Long Road", "thelongroad"}, {"ΟΔΟΣ", "οδοσ"},                  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pellix::catalog::normalize_title(c.in), c.out) << c.in;
}

TEST(CharacterClasses, AlphanumericIsAlphabeticOrANumber) {
  using pellix::catalog::is_alphanumeric;
  using pellix::catalog::is_white_space;
  // The rows take in ASCII, which the helpers compare directly, and code points above it, where
  // ICU's properties decide; -1 is what next_char returns for an invalid piece.
  struct Case {
    std::int32_t c;
    bool alphanumeric;
    bool white_space;
  } cases[] = {
      {'a', true, false},     {'Z', true, false},     {'7', true, false},     {'_', false, false},
      {' ', false, true},     {'\t', false, true},    {0x00a0, false, true},  {0x3000, false, true},
      {0x0dd2, true, false},  // Sinhala vowel sign (Mn)
      {0x093f, true, false},  // Devanagari vowel sign (Mc)
      {0x24b6, true, false},  // circled capital A (So)
      {0x2167, true, false},  {0x00bd, true, false},  {0x0301, false, false},  // a combining accent
      {0x2014, false, false}, {-1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric) << c.c;
    EXPECT_EQ(is_white_space(c.c), c.white_space) << c.c;
  }
  EXPECT_EQ(pellix::catalog::trim_white_space("\u00a0 a b\u3000\n"), "a b");
  // The stray byte is neither white nor a letter, so it stops the trim from both sides and is
  // kept.
  EXPECT_EQ(pellix::catalog::trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(pellix::catalog::trim_white_space_start("\u2003 a "), "a ");
  EXPECT_EQ(pellix::catalog::trim_white_space(" \t"), "");
}

TEST(TitleCandidates, Table) {
  struct Case {
    const char* in;
    const char* first;
    const char* second;
  } cases[] = {
      {"The Long Road", "The Long Road", "Long Road"},
      {"Long Road", "Long Road", "The Long Road"},
      {"THE  Harbour", "THE  Harbour", "Harbour"},
      {"Theory of Rain", "Theory of Rain", "The Theory of Rain"},
      {"The", "The", "The The"},
      {"The\tRoad", "The\tRoad", "The The\tRoad"},
      {"  \u00a0The Road \n", "The Road", "Road"},
  };
  // The first candidate is the trimmed title as written; the second drops a leading "The" or adds
  // one. The word counts in any case but needs a space and more text after it: "The" alone becomes
  // "The The", and a tab does not separate, so "The\tRoad" gains an article.
  for (const auto& c : cases) {
    auto got = pellix::catalog::title_candidates(c.in);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], c.first) << c.in;
    EXPECT_EQ(got[1], c.second) << c.in;
  }
}

TEST(Lookup, YearsKindsAndCandidates) {
  // The same title at 1960 and 2003 shows that several entries can share a key; the film stored
  // with years 0 and 0 has no known year and fits whatever year is asked.
  auto cat = build({
      {false, "Long Road", 1960, 1960},
      {false, "Long Road", 2003, 2003},
      {true, "Harbour Lights", 2008, 2013},
      {false, "No Year Film", 0, 0},
      {false, "The", 1999, 1999},
      {false, "The Quiet Field", 1990, 1990},
      {false, "Quiet Field", 2010, 2010},
  });
  // A year may miss the stored range by one: 1960 accepts 1959 to 1961, and the series of 2008 to
  // 2013 accepts 2007 to 2014. YearDiffers needs a title that is present with no fitting range,
  // while Unknown means neither candidate was found for that kind.
  struct Case {
    bool series;
    const char* title;
    std::optional<std::uint16_t> year;
    Verdict want;
  } cases[] = {
      {false, "Long Road", 1959, Verdict::Known},     {false, "Long Road", 1961, Verdict::Known},
      {false, "Long Road", 2002, Verdict::Known},     {false, "Long Road", 2004, Verdict::Known},
      {false, "Long Road", 1980, Verdict::YearDiffers}, {false, "Long Road", std::nullopt, Verdict::Known},
      {false, "The Long Road", 1960, Verdict::Known},  {true, "Long Road", 1960, Verdict::Unknown},
      {true, "Harbour Lights", 2007, Verdict::Known}, {true, "Harbour Lights", 2014, Verdict::Known},
      {true, "Harbour Lights", 2015, Verdict::YearDiffers}, {false, "No Year Film", 1234, Verdict::Known},
      {false, "Unheard Of", 2000, Verdict::Unknown},
      // Nothing to normalise: the second candidate is looked up as "the".
      {false, "!!!", 1999, Verdict::Known},
      // First candidate differs in year, the second fits.
      {false, "The Quiet Field", 2010, Verdict::Known},
      {false, "Quiet Field", 1990, Verdict::Known},
      {false, "Quiet Field", 1970, Verdict::YearDiffers},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pellix::catalog::catalog_verdict(cat, c.series, c.title, c.year), c.want)
        << c.title << " " << (c.year ? int(*c.year) : -1);
}

TEST(Lookup, YearSumsWrapOnSixteenBits) {
  // 2124 is the last year a one-byte column can hold: 255 above the base of 1869.
  auto cat = build({{false, "Edge", 2124, 2124}});
  // 65535 + 1 wraps to 0, which no first year is at most.
  EXPECT_EQ(pellix::catalog::lookup_title(cat, false, "Edge", 65535), Verdict::YearDiffers);
  // One past the last year is still within the tolerance, even at the top of the range.
  EXPECT_EQ(pellix::catalog::lookup_title(cat, false, "Edge", 2125), Verdict::Known);
}

// Lays out a blob by hand: four magic bytes, the version, the stamp 1 and the count, both low byte
// first, then the payload as a zstd frame. The count is passed apart from the payload so that a
// test can make the two disagree.
std::vector<std::uint8_t> blob_with_payload(std::vector<std::uint8_t> payload, std::uint32_t count, std::uint8_t version = 1) {
  std::vector<std::uint8_t> blob = {'P', 'L', 'X', 'C', version, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) blob.push_back(std::uint8_t(count >> (8 * i)));
  std::vector<std::uint8_t> z(ZSTD_compressBound(payload.size()));
  // compressBound gives room for the worst case; the resize then cuts the buffer to the size
  // really written, or the spare zeros would follow the frame.
  z.resize(ZSTD_compress(z.data(), z.size(), payload.data(), payload.size(), 1));
  blob.insert(blob.end(), z.begin(), z.end());
  return blob;
}

// Gives "parsed" for a blob that reads, so success and failure can be compared in the same form.
std::string error_of(const std::vector<std::uint8_t>& blob) {
  auto parsed = pellix::catalog::parse_catalog(blob);
  if (auto* e = std::get_if<CatalogError>(&parsed)) return e->message();
  return "parsed";
}

TEST(ParseCatalog, FormatErrors) {
  EXPECT_EQ(error_of({}), "parsed");
  EXPECT_EQ(std::get<Catalog>(pellix::catalog::parse_catalog({})).keys.size(), 0u);
  // Five bytes carry the right magic and version but stop short of the 13-byte header.
  auto five = std::vector<std::uint8_t>{'P', 'L', 'X', 'C', 1};
  auto not_cat = std::get<CatalogError>(pellix::catalog::parse_catalog(five));
  EXPECT_EQ(not_cat.kind, CatalogError::Kind::NotACatalog);
  auto bad_version = std::get<CatalogError>(pellix::catalog::parse_catalog(blob_with_payload({}, 0, 2)));
  EXPECT_EQ(bad_version.kind, CatalogError::Kind::BadVersion);
  EXPECT_EQ(bad_version.version, 2);

  // Two keys (1, then +2), two year columns.
  EXPECT_EQ(error_of(blob_with_payload({1, 2, 10, 0, 3, 0}, 2)), "parsed");
  // Two keys need two first-year bytes and two span bytes; five or three bytes after the hashes
  // are both refused.
  EXPECT_EQ(error_of(blob_with_payload({1, 2, 10, 0, 3, 0, 9}, 2)), "the year columns are the wrong length");
  EXPECT_EQ(error_of(blob_with_payload({1, 2, 10, 0, 3}, 2)), "the year columns are the wrong length");
  // 0x80 has its continuation bit set and no byte after it.
  EXPECT_EQ(error_of(blob_with_payload({1, 0x80}, 2)), "a hash ran off the end");
  // Eleven continuation bytes never finish a number; ten groups of seven bits already cover 64
  // bits.
  EXPECT_EQ(error_of(blob_with_payload(std::vector<std::uint8_t>(11, 0x80), 1)), "a hash ran off the end");
  // Nine groups of seven set bits plus one more bit make 2^64 - 1, the largest single step. Adding
  // it a second time passes 64 bits, and the four zeros supply valid year columns so that only the
  // sum is wrong.
  std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  auto twice = huge;
  twice.insert(twice.end(), huge.begin(), huge.end());
  twice.insert(twice.end(), {0, 0, 0, 0});
  EXPECT_EQ(error_of(blob_with_payload(twice, 2)), "hashes overflowed");
  auto garbage = blob_with_payload({1, 2, 3}, 1);
  // A damaged last byte with one more byte after the frame must come back as a decompression
  // error, not as a catalog.
  garbage.back() ^= 0xff;
  garbage.push_back(7);
  EXPECT_EQ(std::get<CatalogError>(pellix::catalog::parse_catalog(garbage)).kind, CatalogError::Kind::Decompress);
}

TEST(ParseCatalog, YearColumns) {
  // Steps 5, 0, 1 add up to keys 5, 5, 6. First-year bytes 1, 0, 3 give 1870, no year and 1872, as
  // 0 is kept for "no year"; the spans 0, 0, 7 then put the last end at 1879.
  auto parsed = std::get<Catalog>(pellix::catalog::parse_catalog(blob_with_payload({5, 0, 1, 1, 0, 3, 0, 0, 7}, 3)));
  ASSERT_EQ(parsed.keys, (std::vector<std::uint64_t>{5, 5, 6}));
  EXPECT_EQ(parsed.first_years, (std::vector<std::uint16_t>{1870, 0, 1872}));
  EXPECT_EQ(parsed.last_years, (std::vector<std::uint16_t>{1870, 0, 1879}));
  EXPECT_EQ(parsed.stamp, 1u);
}

TEST(EmbeddedCatalog, LoadsOnceAndKnowsItsTitles) {
  const Catalog* cat = pellix::catalog::catalog();
  ASSERT_NE(cat, nullptr);
  // A second call must return the same object, not a new parse.
  EXPECT_EQ(cat, pellix::catalog::catalog());
  EXPECT_GT(cat->keys.size(), 0u);
  EXPECT_EQ(pellix::catalog::catalog_verdict(*cat, false, "Casablanca", 1942), Verdict::Known);
  // The kind depends on which list was embedded, so it is compared with the build's own value and
  // not a fixed one.
  EXPECT_EQ(cat->kind, pellix::catalog::embedded_catalog_kind());
}

// Enough rows that the payload goes to the compressor in many pieces and the frame in many blocks,
// under the level's own window and a small one; repeats kept once, years kept with their keys.
TEST(BuildCatalog, ALargeListReadsBackWhole) {
  std::vector<std::uint64_t> rows;
  std::uint64_t state = 1;
  for (int i = 0; i < 60000; ++i) {
    // A fixed start and wrapping unsigned arithmetic give the same rows on each run.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::uint64_t key = state >> 20;
    // The key sits above bit 16, the first-year column in bits 8 to 15 and the span in the low
    // byte. For i = 205 these are 6 and 2, so the title runs from 1875 to 1877. The column starts
    // at 1, never the 0 that means no year.
    rows.push_back(key << 16 | (i % 200 + 1) << 8 | i % 7);
    if (i % 10 == 0) rows.push_back(rows.back());
  }
  std::vector<std::uint64_t> want = rows;
  // Sorting whole rows orders by key first and then by years, and puts equal rows side by side for
  // unique to drop.
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());

  for (pellix::catalog::CatalogCompression compression : {pellix::catalog::CatalogCompression{},
                                                          pellix::catalog::CatalogCompression{3, 17}}) {
    // A fresh copy for each compression, so both start from the same unsorted rows.
    std::vector<std::uint64_t> shuffled = rows;
    auto blob = pellix::catalog::build_catalog_rows(shuffled, 20261201, compression);
    auto parsed = pellix::catalog::parse_catalog(std::get<std::vector<std::uint8_t>>(blob));
    const auto& cat = std::get<Catalog>(parsed);
    ASSERT_EQ(cat.keys.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(cat.keys[i], want[i] >> 16) << i;
      ASSERT_EQ(cat.first_years[i], (want[i] >> 8 & 0xff) + pellix::catalog::year_base) << i;
      ASSERT_EQ(cat.last_years[i], cat.first_years[i] + (want[i] & 0xff)) << i;
    }
  }
}

// The parser sees only the blob, so even a single title reads as Full; the tool writes the kind
// beside the blob, in the generated source.
TEST(ParseCatalog, ABlobAloneIsAFullCatalog) {
  EXPECT_EQ(build({{false, "Long Road", 1960, 1960}}).kind, pellix::catalog::CatalogKind::Full);
}

}  // namespace
