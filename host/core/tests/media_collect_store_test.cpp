// The collections store and the picture-size store.

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/quality_store.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pellix::host;
namespace json = pellix::json;

// Gives only the error's text, which carries no position, so the tables below needn't spell out
// columns. A text that reads without error gives "(read)", which matches no expected error and so
// fails the comparison visibly.
template <class T>
std::string collect_error_of(std::string_view text) {
  auto read = json::read<T>(text);
  return read ? std::string("(read)") : read.error().text;
}

// Leaves width and height unset, so the rows built with it also say that no picture size was read.
MediaFile file(std::string path, std::uint64_t size, std::int64_t mtime) {
  MediaFile f;
  f.path = std::move(path);
  f.size = size;
  f.mtime = mtime;
  return f;
}

// The same entry stands in two lists and is written out in full in both. The path's quotes must
// come back escaped, and the time may be negative.
TEST(CollectionsText, OneVideoVault) {
  Stored stored;
  stored.revision = 5;
  stored.collections.videos = {file("Films/a \"b\".mkv", 1, -2)};
  stored.collections.recent = stored.collections.videos;
  const std::string text = json::write(stored);
  // Unlike an unknown width or height, an empty list and a false flag are still written, so each
  // member of the collections has its key here.
  EXPECT_EQ(text, R"({"revision":5,"collections":{"videos":[{"path":"Films/a \"b\".mkv","size":1,"mtime":-2}],)"
                  R"("music":[],"photos":[],"recent":[{"path":"Films/a \"b\".mkv","size":1,"mtime":-2}],)"
                  R"("truncated":false}})");
  EXPECT_EQ(parse_collections_store(text).value(), stored);
}

TEST(CollectionsText, PictureSizeMembersAreEachLeftOutWhenUnknown) {
  MediaFile f = file("p.jpg", 1, 2);
  EXPECT_EQ(json::write(f), R"({"path":"p.jpg","size":1,"mtime":2})");
  f.width = 640;
  EXPECT_EQ(json::write(f), R"({"path":"p.jpg","size":1,"mtime":2,"width":640})");
  // With the width gone and only the height set, this shows that neither member depends on the
  // other being there.
  f.width.reset();
  f.height = 480;
  EXPECT_EQ(json::write(f), R"({"path":"p.jpg","size":1,"mtime":2,"height":480})");
  // Zero is a known value, not an absent one. If the writer dropped it, the width would read back
  // unset and the comparison would fail.
  f.width = 0;
  EXPECT_EQ(json::read<MediaFile>(json::write(f)).value(), f);
}

// Members left out keep their defaults, and records may come as objects or as arrays in member
// order. An array may stop early once the required members are there: ["p",1,2] gives path, size
// and time and leaves both picture sizes unset.
TEST(CollectionsRead, AcceptedForms) {
  const struct {
    std::string text;
    // Filled by position: first the revision, then the collections as videos, music, photos,
    // recent and the truncated flag. A new member in the middle of either struct would shift these
    // rows.
    Stored expected;
  } cases[] = {
      {"{}", Stored{}},
      {"[]", Stored{}},
      {R"({"revision":5})", Stored{5, {}}},
      {R"({"collections":{"truncated":true}})", Stored{0, {{}, {}, {}, {}, true}}},
      {R"({"collections":{"photos":[["p",1,2]]}})", Stored{0, {{}, {}, {file("p", 1, 2)}, {}, false}}},
      {R"({"collections":{"music":[{"path":"m","size":1,"mtime":-1,"width":null,"height":null,"x":[]}]}})",
       Stored{0, {{}, {file("m", 1, -1)}, {}, {}, false}}},
      {R"([3,[[],[],[],[{"path":"r","size":0,"mtime":0}]]])", Stored{3, {{}, {}, {}, {file("r", 0, 0)}, false}}},
  };
  // The assertion ends the test at the first refused text, because the line after it dereferences
  // the result.
  for (const auto& c : cases) {
    auto read = parse_collections_store(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Numbers are held to their width: 4294967296 is one more than a u32 can hold. The length errors
// count all five members of the record, though only three are required, so ["p",1] is "length 2"
// of 5. A list may be left out but not be null, and a third element after the two of the outer
// array counts as trailing characters.
TEST(CollectionsRead, RefusedForms) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"collections":{"videos":[{"path":"p","size":1,"mtime":2,"width":-1}]}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"collections":{"videos":[{"path":"p","size":1,"mtime":2,"height":4294967296}]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"collections":{"videos":[["p",1]]}})", "invalid length 2, expected struct MediaFile with 5 elements"},
      {R"({"collections":{"videos":[[]]}})", "invalid length 0, expected struct MediaFile with 5 elements"},
      {R"({"collections":{"videos":[{"path":"p","mtime":2}]}})", "missing field `size`"},
      {R"({"collections":{"videos":[{"path":"p","size":1}]}})", "missing field `mtime`"},
      {R"({"collections":{"videos":null}})", "invalid type: null, expected a sequence"},
      {R"({"collections":{"videos":[],"videos":[]}})", "duplicate field `videos`"},
      {R"({"collections":null})", "invalid type: null, expected struct Collections"},
      {R"({"collections":{"recent":[7]}})", "invalid type: integer `7`, expected struct MediaFile"},
      {R"("x")", R"(invalid type: string "x", expected struct Stored)"},
      {R"([1,{},true])", "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_error_of<Stored>(c.text), c.error) << c.text;
  }
  // Positions as a device or the log sees them.
  EXPECT_EQ(json::read<MediaFile>(R"({"size":1,"mtime":2})").error().message(),
            "missing field `path` at line 1 column 20");
  // A missing member is noticed only at the closing brace, column 20 of the text above. A wrong
  // type is reported at the value itself: the 5 is column 9, one before the brace.
  EXPECT_EQ(json::read<MediaFile>(R"({"path":5})").error().message(),
            "invalid type: integer `5`, expected a string at line 1 column 9");
}

// Size and time are part of the key, so a file that changed under the same path gets another key
// and doesn't find the size measured before.
TEST(PictureSizes, KeysNamePathSizeAndTime) {
  EXPECT_EQ(picture_size_key("Films/a.mkv", 12, 1700000000), "Films/a.mkv\n12\n1700000000");
  EXPECT_EQ(picture_size_key("b.mkv", 0, -5), "b.mkv\n0\n-5");
}

// In the raw strings the \n is a backslash and an n, the JSON escape for the line feed that the
// key really holds. Quotes and backslashes in a path are escaped in the same way.
TEST(PictureSizes, WrittenForms) {
  EXPECT_EQ(json::write(MeasuredSizes{}), R"({"sizes":{}})");
  const PictureSizes measured_none{{picture_size_key("x.mkv", 1, 2), std::nullopt}};
  EXPECT_EQ(json::write(MeasuredSizes{measured_none}), R"({"sizes":{"x.mkv\n1\n2":null}})");
  const PictureSizes escaped{{picture_size_key("a\"b\\c.mkv", 12, -1), Resolution{1920, 1080}}};
  const std::string text = json::write(MeasuredSizes{escaped});
  EXPECT_EQ(text, R"({"sizes":{"a\"b\\c.mkv\n12\n-1":{"width":1920,"height":1080}}})");
  EXPECT_EQ(parse_picture_sizes(text).value(), escaped);
  // A measured video without a size stays measured.
  auto again = parse_picture_sizes(R"({"sizes":{"x.mkv\n1\n2":null}})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, measured_none);
}

// Repeated keys are treated differently by level: "k" twice inside the map is fine, and its second
// value, in array form, gives width 2 and height 3. The member "sizes" given twice is refused.
TEST(PictureSizes, ReadForms) {
  EXPECT_TRUE(parse_picture_sizes("{}").value().empty());
  EXPECT_TRUE(parse_picture_sizes(R"({"sizes":{}})").value().empty());
  EXPECT_TRUE(parse_picture_sizes("[]").value().empty());
  // In a map the later value wins.
  auto twice = parse_picture_sizes(R"({"sizes":{"k":{"width":1,"height":1},"k":[2,3]}})");
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(*twice, (PictureSizes{{"k", Resolution{2, 3}}}));

  // Null is good for a single entry but not for the whole map. A size needs both its width and its
  // height.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {R"({"sizes":null})", "invalid type: null, expected a map"},
      {R"({"sizes":{"k":{"width":1}}})", "missing field `height`"},
      {R"({"sizes":{"k":5}})", "invalid type: integer `5`, expected struct Resolution"},
      {R"({"sizes":{},"sizes":{}})", "duplicate field `sizes`"},
      {R"(5)", "invalid type: integer `5`, expected struct Measured"},
  };
  for (const auto& c : refused) {
    auto read = parse_picture_sizes(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.error) << c.text;
  }
}

}  // namespace
