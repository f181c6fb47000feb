// The library index store and its item records.

#include "pellix/host/core/index_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pellix::host;
namespace json = pellix::json;

// Sets just the three members a record can't be read without; the rest keep their defaults. An
// expected item built from it therefore also checks that nothing else was filled in by the reader.
LibraryItem item(std::string id, ItemKind kind, std::string title) {
  LibraryItem i;
  i.id = std::move(id);
  i.kind = kind;
  i.title = std::move(title);
  return i;
}

// Reads T directly and gives the error's text without its position. "(read)" stands for a text
// that was accepted, so a row that should have been refused shows up as a mismatch.
template <class T>
std::string index_error_of(std::string_view text) {
  auto read = json::read<T>(text);
  return read ? std::string("(read)") : read.error().text;
}

// Has no subtitles and no resolution, so the written text shows those keys left out. The negative
// added time checks that the member is signed.
LibraryItem film() {
  LibraryItem f;
  f.id = "f0123456789abcdef";
  f.kind = ItemKind::Film;
  f.title = "Heat";
  f.year = 1995;
  f.path = "Films/Heat (1995).mkv";
  f.size = 10;
  f.added = -3;
  f.confidence = 90;
  return f;
}

// The item itself has no year, no path and a size of 0; path and size belong to its one episode.
// That episode has no title, subtitles or resolution.
LibraryItem series() {
  LibraryItem s;
  s.id = "s0123456789abcdef";
  s.kind = ItemKind::Series;
  s.title = "Dark";
  s.added = 5;
  s.confidence = 80;
  s.hasArt = true;
  Episode e;
  e.number = 2;
  e.path = "Dark/S01E02.mkv";
  e.size = 7;
  e.added = 5;
  s.seasons.push_back(Season{1, {e}});
  return s;
}

// The forms devices and the file rely on: which keys appear, in which order.
TEST(LibraryIndexText, LeavesOutWhatIsAbsentOrEmpty) {
  // Absence is not handled alike for all members. An unset year, path or resolution and an empty
  // subtitle list lose their keys, while an empty season list, a zero size and a false hasArt are
  // still written. Changing any of these changes the text and fails a row.
  const struct {
    const char* name;
    LibraryItem item;
    std::string text;
  } cases[] = {
      {"film without subtitles or size", film(),
       R"({"id":"f0123456789abcdef","kind":"film","title":"Heat","year":1995,"path":"Films/Heat (1995).mkv",)"
       R"("size":10,"added":-3,"seasons":[],"confidence":90,"hasArt":false})"},
      {"series with an episode without title, tracks or size", series(),
       R"({"id":"s0123456789abcdef","kind":"series","title":"Dark","size":0,"added":5,"seasons":[{"number":1,)"
       R"("episodes":[{"number":2,"path":"Dark/S01E02.mkv","size":7,"added":5}]}],"confidence":80,"hasArt":true})"},
      {"film with everything",
       [] {
         // Starts from the plain film, so this row differs from the first just by the two keys
         // added: subtitles, placed before hasArt, and resolution at the end.
         LibraryItem f = film();
         f.subtitles = {{"Films/Heat.en.srt", "English"}};
         f.resolution = Resolution{1920, 1080};
         return f;
       }(),
       R"({"id":"f0123456789abcdef","kind":"film","title":"Heat","year":1995,"path":"Films/Heat (1995).mkv",)"
       R"("size":10,"added":-3,"seasons":[],"confidence":90,"subtitles":[{"path":"Films/Heat.en.srt",)"
       R"("label":"English"}],"hasArt":false,"resolution":{"width":1920,"height":1080}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.item), c.text) << c.name;
    // Reading the expected text, not the written one, keeps this check meaningful even when the
    // line above fails. Keys that were left out must come back as the same defaults.
    EXPECT_EQ(json::read<LibraryItem>(c.text).value(), c.item) << c.name;
  }
  // An episode written on its own, with each member set. The values go in by position: number,
  // path, title, size, added, subtitles, resolution, which is also the order of the keys.
  Episode full{3, "Dark/S01E03.mkv", "Secrets", 9, 1, {{"Dark/S01E03.srt", "Subtitles"}}, Resolution{1280, 720}};
  EXPECT_EQ(json::write(full), R"({"number":3,"path":"Dark/S01E03.mkv","title":"Secrets","size":9,"added":1,)"
                               R"("subtitles":[{"path":"Dark/S01E03.srt","label":"Subtitles"}],)"
                               R"("resolution":{"width":1280,"height":720}})");
}

// Checks the outer record by its two ends and leaves the items in between to the round trip, as
// their text is pinned in the test above.
TEST(LibraryIndexText, TheWholeFileRoundTrips) {
  Library library{1700000000123, {film(), series()}, 1700000000};
  const std::string text = library_index_text(library);
  // The 28 characters are 12 up to the colon, 13 digits of the revision, then the comma, a quote
  // and the first letter of "items". So the revision must come first and the items next.
  EXPECT_EQ(text.substr(0, 28), R"({"revision":1700000000123,"i)");
  EXPECT_TRUE(text.ends_with(R"(}],"scanned_at":1700000000})")) << text;
  auto read = parse_library_index(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, library);
  // Equal values alone would not show a change of form; writing what was read must also give the
  // very same text.
  EXPECT_EQ(library_index_text(*read), text);
  EXPECT_EQ(library_index_text(Library{}), R"({"revision":0,"items":[],"scanned_at":0})");
}

// What a reader must go on taking: members left out, keys it doesn't know, and records as arrays.
TEST(LibraryIndexRead, AcceptedForms) {
  struct Case {
    std::string name;
    std::string text;
    Library expected;
  };
  // Stops inside the item, after its required members. A row adds further members with a leading
  // comma and closes the item, the list and the library with }]}.
  const std::string head = R"({"items":[{"id":"f1","kind":"film","title":"T")";
  // Wraps an item in a library whose revision and scan time are 0, which is what the texts that
  // leave both out must read as.
  auto one = [](LibraryItem item) { return Library{0, {std::move(item)}, 0}; };
  const LibraryItem bare = item("f1", ItemKind::Film, "T");
  const std::vector<Case> cases = {
      {"empty object", "{}", Library{}},
      {"empty array", "[]", Library{}},
      {"trailing whitespace", "{} \t\r\n\n", Library{}},
      {"nulls read as absent", head + R"(,"year":null,"path":null,"resolution":null}]})", one(bare)},
      {"negative added", head + R"(,"added":-86400}]})",
       one([&] {
         // Works on a copy, since the other rows use the bare item too.
         auto i = bare;
         i.added = -86400;
         return i;
       }())},
      {"kind as a unit variant object", R"({"items":[{"id":"s1","kind":{"series":null},"title":"T"}]})",
       one(item("s1", ItemKind::Series, "T"))},
      {"unknown keys in every record",
       R"({"x":[1,{"y":[]}],"items":[{"id":"s1","kind":"series","title":"T","z":{"a":[[]]},"seasons":[)"
       R"({"n":1,"number":1,"episodes":[{"q":null,"number":1,"path":"p","title":null,"resolution":)"
       R"({"width":1,"height":2,"depth":3},"subtitles":[{"path":"a","label":"b","c":1}]}]}]}]})",
       one([] {
         // The unknown keys stand in the library, item, season, episode, subtitle track and
         // resolution, some with nested lists as values. The expected item holds just the known
         // members, so a value skipped wrongly would upset whatever follows it.
         auto i = item("s1", ItemKind::Series, "T");
         i.seasons = {Season{1, {Episode{1, "p", std::nullopt, 0, 0, {{"a", "b"}}, Resolution{1, 2}}}}};
         return i;
       }())},
      {"records as arrays", R"([7,[["f1","film","T",null,"p",4],["s1","series","U"]],9])",
       Library{7,
               {[] {
                  // The outer array is revision 7, the items, scan time 9. The film's six elements
                  // are id, kind, title, a null year, path and size 4, and the other six members
                  // keep their defaults. The series stops right after its title, the last required
                  // member.
                  auto i = item("f1", ItemKind::Film, "T");
                  i.path = "p";
                  i.size = 4;
                  return i;
                }(),
                item("s1", ItemKind::Series, "U")},
               9}},
  };
  for (const auto& c : cases) {
    auto read = parse_library_index(c.text);
    // Ends the test here when a text is refused, as the next line needs a value to dereference.
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// Each row breaks one rule and pins the exact wording of the error. Where two members are missing,
// as in the item with only a title, the first in member order is named: the id, not the kind.
TEST(LibraryIndexRead, RefusedForms) {
  // This string hides the function item() within the test. It ends with a comma after the title,
  // so in_item must be given a member; an empty one would leave a trailing comma.
  const std::string item = R"({"items":[{"id":"f1","kind":"film","title":"T",)";
  auto in_item = [&](std::string_view member) { return item + std::string(member) + "}]}"; };
  auto in_episode = [&](std::string_view member) {
    // Opens a season and an episode that already has its number and path, then closes episode,
    // season, item and library with their lists. The given member lands in the episode, which is
    // why giving "path" again there is a duplicate.
    return item + R"("seasons":[{"number":1,"episodes":[{"number":1,"path":"p",)" + std::string(member) + "}]}]}]}";
  };
  // The width rows sit just outside the range: 256 for u8, 65536 for u16, 4294967296 for u32,
  // 9223372036854775808 for i64, and -1 for the unsigned ones. A number written with a point or an
  // exponent is refused even when whole, and 1e3 is named as 1000.0 in the error.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      // Required members and their order.
      {R"({"items":[{"id":"f1","kind":"film"}]})", "missing field `title`"},
      {R"({"items":[{"title":"T"}]})", "missing field `id`"},
      {R"({"items":[{"id":"s","kind":"series","title":"T","seasons":[{"episodes":[]}]}]})", "missing field `number`"},
      {R"({"items":[{"id":"s","kind":"series","title":"T","seasons":[{"number":1}]}]})", "missing field `episodes`"},
      {in_item(R"("seasons":[{"number":1,"episodes":[{"path":"p"}]}])"), "missing field `number`"},
      {in_item(R"("seasons":[{"number":1,"episodes":[{"number":1}]}])"), "missing field `path`"},
      {in_item(R"("subtitles":[{"label":"l"}])"), "missing field `path`"},
      {in_item(R"("subtitles":[{"path":"p"}])"), "missing field `label`"},
      {in_item(R"("resolution":{"height":1})"), "missing field `width`"},
      {in_item(R"("resolution":{"width":1})"), "missing field `height`"},
      // Array forms that stop before a required member.
      {R"({"items":[["f1","film"]]})", "invalid length 2, expected struct LibraryItem with 12 elements"},
      {in_item(R"("seasons":[[1]])"), "invalid length 1, expected struct Season with 2 elements"},
      {in_item(R"("seasons":[[1,[[1]]]])"), "invalid length 1, expected struct Episode with 7 elements"},
      {in_item(R"("subtitles":[["p"]])"), "invalid length 1, expected struct SubtitleTrack with 2 elements"},
      {in_item(R"("resolution":[1])"), "invalid length 1, expected struct Resolution with 2 elements"},
      // Kinds: lists are required when present, texts refuse null.
      {in_item(R"("subtitles":null)"), "invalid type: null, expected a sequence"},
      {in_item(R"("seasons":null)"), "invalid type: null, expected a sequence"},
      {in_item(R"("seasons":[{"number":1,"episodes":null}])"), "invalid type: null, expected a sequence"},
      {R"({"items":[{"id":"f1","kind":"film","title":null}]})", "invalid type: null, expected a string"},
      {R"({"items":[5]})", "invalid type: integer `5`, expected struct LibraryItem"},
      {R"("library")", R"(invalid type: string "library", expected struct Library)"},
      {in_item(R"("resolution":true)"), "invalid type: boolean `true`, expected struct Resolution"},
      {in_item(R"("hasArt":1)"), "invalid type: integer `1`, expected a boolean"},
      // The item kind.
      {R"({"items":[{"id":"f1","kind":"show","title":"T"}]})", "unknown variant `show`, expected `film` or `series`"},
      {R"({"items":[{"id":"f1","kind":"Film","title":"T"}]})", "unknown variant `Film`, expected `film` or `series`"},
      // Widths.
      {in_item(R"("confidence":256)"), "invalid value: integer `256`, expected u8"},
      {in_item(R"("size":-1)"), "invalid value: integer `-1`, expected u64"},
      {in_item(R"("size":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {in_item(R"("year":65536)"), "invalid value: integer `65536`, expected u16"},
      {in_item(R"("added":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {in_item(R"("resolution":{"width":4294967296,"height":1})"), "invalid value: integer `4294967296`, expected u32"},
      {in_episode(R"("size":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
      {in_item(R"("seasons":[{"number":65536,"episodes":[]}])"), "invalid value: integer `65536`, expected u16"},
      // Keys given twice, and what follows the record.
      {in_item(R"("title":"U")"), "duplicate field `title`"},
      {in_episode(R"("path":"q")"), "duplicate field `path`"},
      {R"({"revision":1,"revision":1})", "duplicate field `revision`"},
      {"{} x", "trailing characters"},
      {"{}{}", "trailing characters"},
      {R"({"items":[],})", "trailing comma"},
  };
  // A wrong message doesn't stop the loop, so one run shows all the rows that differ.
  for (const auto& c : cases) {
    EXPECT_EQ(index_error_of<Library>(c.text), c.error) << c.text;
  }
  // One faulty item fails the whole file, with its position.
  auto read = parse_library_index("{\"items\":[\n{\"id\":\"f\",\"kind\":\"film\"}]}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "missing field `title` at line 2 column 24");
}

}  // namespace
