// The public API as the header shows it: records, modes, enums, custom codecs, top-level maps.
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "pellix/json/json.h"

namespace {

namespace json = pellix::json;

enum class ItemKind { Film, Series };

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The order of the fields here is the order they are written in, and the order of the elements
  // when a record is read from an array.
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Resolution", field("width", &Resolution::width), field("height", &Resolution::height));
  }
  bool operator==(const Resolution&) const = default;
};

struct Item {
  std::string id;
  ItemKind kind = ItemKind::Film;
  std::optional<std::uint16_t> year;
  std::vector<std::string> tags;
  bool hasArt = false;
  std::optional<Resolution> resolution;
  bool legacy = false;
  static constexpr auto json_record() {
    using namespace pellix::json;
    // The flags differ so that the tests can tell them apart: year and tags vanish from the output
    // when absent or empty, resolution has no flag and is written as null, and legacy is read but
    // not written.
    return record("Item", field("id", &Item::id), field("kind", &Item::kind),
                  field("year", &Item::year, OmitAbsent | Defaulted), field("tags", &Item::tags, Defaulted | OmitEmpty),
                  field("hasArt", &Item::hasArt, Defaulted), field("resolution", &Item::resolution),
                  field("legacy", &Item::legacy, Defaulted | ReadOnly));
  }
  bool operator==(const Item&) const = default;
};

// Bytes stored as text of their own; refuses to write a value it cannot represent.
struct Shouting {
  std::string text;
};

// fallible makes can_fail_to_write true for a record that holds this codec. Its write then returns
// a bool, and has to call fail before returning false so that the error has a text.
struct ShoutingCodec {
  static constexpr bool fallible = true;
  static bool read(json::Reader& r, Shouting& out) { return r.read_string(out.text, "shouting text"); }
  static bool write(json::Writer& w, const Shouting& value) {
    for (char c : value.text) {
      if (c >= 'a' && c <= 'z') {
        w.fail("text is not shouted");
        return false;
      }
    }
    w.string(value.text);
    return true;
  }
};

struct WithCustom {
  std::optional<Shouting> word;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("WithCustom", field_with<OptionalWith<ShoutingCodec>>("word", &WithCustom::word));
  }
};

}  // namespace

// A specialisation cannot stand in the unnamed namespace, which is closed for it, and it has to
// come before the first read or write that uses the enumeration.
template <>
struct pellix::json::EnumTexts<ItemKind> {
  static constexpr EnumText<ItemKind> texts[] = {{ItemKind::Film, "film"}, {ItemKind::Series, "series"}};
};

namespace {

TEST(Api, RecordReadsWithDefaultsAndWritesInDeclaredOrder) {
  auto item = json::read<Item>(R"({"kind":"series","id":"s1","legacy":true,"resolution":null})");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->id, "s1");
  EXPECT_EQ(item->kind, ItemKind::Series);
  EXPECT_FALSE(item->year);
  EXPECT_TRUE(item->legacy);
  // year is absent, tags is empty and legacy is read-only, so three of the seven fields are left
  // out.
  EXPECT_EQ(json::write(*item), R"({"id":"s1","kind":"series","hasArt":false,"resolution":null})");

  item->year = 1999;
  item->tags = {"a"};
  item->resolution = Resolution{1920, 1080};
  EXPECT_EQ(json::write(*item),
            R"({"id":"s1","kind":"series","year":1999,"tags":["a"],"hasArt":false,)"
            R"("resolution":{"width":1920,"height":1080}})");
  EXPECT_EQ(json::write(*item, json::Layout::Indented),
            "{\n  \"id\": \"s1\",\n  \"kind\": \"series\",\n  \"year\": 1999,\n  \"tags\": [\n    \"a\"\n  ],\n"
            "  \"hasArt\": false,\n  \"resolution\": {\n    \"width\": 1920,\n    \"height\": 1080\n  }\n}");
  // The text holds no legacy, so again gets the default false while item still has true; item is
  // reset before the two are compared.
  auto again = json::read<Item>(json::write(*item));
  ASSERT_TRUE(again);
  item->legacy = false;  // never written
  EXPECT_EQ(*again, *item);
}

TEST(Api, ArrayForm) {
  // Six elements for seven fields: legacy is last and defaulted, so the array may end before it.
  auto item = json::read<Item>(R"(["f1","film",null,[],true,{"width":1,"height":2}])");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_TRUE(item->hasArt);
  EXPECT_EQ(item->resolution, (Resolution{1, 2}));
  // resolution is optional but not defaulted: an array must hold it.
  auto short_array = json::read<Item>(R"(["f1","film"])");
  // Two elements are given, and year, tags and hasArt fall back to their defaults. The length told
  // is therefore 5, the index of resolution, and not the 2 elements in the text.
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(), "invalid length 5, expected struct Item with 7 elements at line 1 column 13");
}

TEST(Api, TopLevelMapsAndLists) {
  // In a map a repeated key is no fault and the later value wins, unlike a repeated field of a
  // record.
  auto sizes = json::read<std::unordered_map<std::string, Resolution>>(
      R"({"a":{"width":1,"height":2},"a":{"width":3,"height":4}})");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->at("a"), (Resolution{3, 4}));
  // Written in the order of std::map, so "a" comes first. The bytes come out as a list of numbers,
  // not as text.
  std::map<std::string, std::vector<std::uint8_t>> sorted{{"b", {1, 2}}, {"a", {}}};
  EXPECT_EQ(json::write(sorted), R"({"a":[],"b":[1,2]})");
  EXPECT_EQ(json::write(std::map<std::string, int>{}, json::Layout::Indented), "{}");
}

TEST(Api, CustomCodecCanFailWriting) {
  static_assert(json::can_fail_to_write<WithCustom>);
  static_assert(!json::can_fail_to_write<Item>);
  WithCustom value{Shouting{"LOUD"}};
  // A record that can fail is written with try_write, which gives either the text or the error.
  EXPECT_EQ(json::try_write(value).value(), R"({"word":"LOUD"})");
  value.word->text = "quiet";
  auto failed = json::try_write(value);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "text is not shouted");
  // The words "shouting text" come from the codec's own call of read_string.
  auto refused = json::read<WithCustom>(R"({"word":5})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid type: integer `5`, expected shouting text at line 1 column 9");
}

// Messages show the name given to record, here WatchRequest, and not that of the C++ type.
struct Empty {
  static constexpr auto json_record() { return pellix::json::record("WatchRequest"); }
};

struct Defaults {
  std::uint32_t limit = 12;
  std::optional<std::uint32_t> by_hand = 3;  // missing from an object: none, whatever the initialiser says
  std::optional<std::uint32_t> kept = 4;     // defaulted: keeps the initialiser
  std::string note;
  std::map<std::string, int> extra;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Defaults", field("limit", &Defaults::limit, Defaulted), field("by_hand", &Defaults::by_hand),
                  field("kept", &Defaults::kept, Defaulted), field("note", &Defaults::note, Defaulted | OmitEmpty),
                  field("extra", &Defaults::extra, Defaulted | OmitEmpty));
  }
};

TEST(Api, RecordWithoutFields) {
  // Unknown keys are read over, even when one comes twice.
  EXPECT_TRUE(json::read<Empty>(R"({"a":[1,{"b":2}],"a":null})"));
  EXPECT_TRUE(json::read<Empty>("[]"));
  // With no field to take the 1, the array should have closed there, so its first element counts
  // as trailing.
  EXPECT_EQ(json::read<Empty>("[1]").error().message(), "trailing characters at line 1 column 2");
  EXPECT_EQ(json::read<Empty>("null").error().message(), "invalid type: null, expected struct WatchRequest at line 1 column 4");
  EXPECT_EQ(json::write(Empty{}), "{}");
  EXPECT_EQ(json::write(Empty{}, json::Layout::Indented), "{}");
}

TEST(Api, DefaultsComeFromMemberInitialisers) {
  auto object = json::read<Defaults>("{}");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->limit, 12u);
  EXPECT_EQ(object->by_hand, std::nullopt);
  EXPECT_EQ(object->kept, 4u);
  EXPECT_EQ(json::write(*object), R"({"limit":12,"by_hand":null,"kept":4})");
  // by_hand, at index 1, is not defaulted, so an array that ends after limit is one of length 1
  // and too short.
  auto array = json::read<Defaults>("[1]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "invalid length 1, expected struct Defaults with 5 elements at line 1 column 3");
  auto full = json::read<Defaults>(R"([1,null,null,"n",{"k":1}])");
  ASSERT_TRUE(full) << full.error().message();
  // A null that is given replaces the initialiser 4; only a missing field keeps it.
  EXPECT_EQ(full->kept, std::nullopt);
  EXPECT_EQ(json::write(*full), R"({"limit":1,"by_hand":null,"kept":null,"note":"n","extra":{"k":1}})");
}

TEST(Api, Validate) {
  EXPECT_TRUE(json::validate(R"( {"a":[1,{"b":null}],"c":"\u00e9"} )"));
  // The syntax check expects a value after the comma, where a typed list tells of a trailing
  // comma.
  EXPECT_EQ(json::validate("[1,]").error().message(), "expected value at line 1 column 4");
}

}  // namespace
