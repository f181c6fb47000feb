// Writer: the double form, string escapes, the indented layout, and the round trip of doubles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "pellix/json/json.h"

namespace {

namespace json = pellix::json;

// The result of format_double bounds the text in the buffer, so no terminating zero is needed. A
// shortest round-trip double takes at most 24 characters, as in -2.2250738585072014e-308, and 32
// leaves room.
std::string double_text(double value) {
  char buffer[32];
  return std::string(buffer, json::format_double(value, buffer));
}

TEST(WriterDoubles, Form) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view text;
  };
  // The pairs sit on both sides of the switch to exponent form: 1e15 and 0.00001 stay plain, 1e16
  // and 0.000001 do not. Whole numbers in plain form keep a ".0". The literal 9007199254740993.0
  // is 2^53 + 1, which no double holds, so it is already ...992 before the writer sees it.
  for (const Case& c : std::vector<Case>{
           {1e16, "1e+16"},
           {1e15, "1000000000000000.0"},
           {123456789012345.6, "123456789012345.6"},
           {1.5e16, "1.5e+16"},
           {0.00001, "0.00001"},
           {0.000001, "1e-6"},
           {0.000015, "0.000015"},
           {1.5e-7, "1.5e-7"},
           {100, "100.0"},
           {1500, "1500.0"},
           {1, "1.0"},
           {0.1, "0.1"},
           {12.34, "12.34"},
           {0.001234, "0.001234"},
           {-2.5, "-2.5"},
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {5e-324, "5e-324"},
           {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
           {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
           {1e100, "1e+100"},
           {-1.2345e-100, "-1.2345e-100"},
           {18446744073709551616.0, "1.8446744073709552e+19"},
           {9007199254740993.0, "9007199254740992.0"},
           {0.3, "0.3"},
           {2.0 / 3.0, "0.6666666666666666"},
           {std::nan(""), "null"},
           {inf, "null"},
           {-inf, "null"},
       }) {
    EXPECT_EQ(double_text(c.value), c.text) << c.text;
  }
  // Inside an array the same form applies: 3 gains its ".0", the sign of zero stays, and infinity
  // becomes null without disturbing its neighbours.
  EXPECT_EQ(json::write(std::vector<double>{3, -0.0, inf}), "[3.0,-0.0,null]");
}

TEST(WriterDoubles, RoundTripKeepsEveryBit) {
  std::mt19937_64 random(20240601);  // fixed seed: the same values on every run
  std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    values.push_back(std::bit_cast<double>(random()));  // any bit pattern, every exponent
    values.push_back(ordinary(random));
  }
  values.push_back(std::numeric_limits<double>::denorm_min());
  values.push_back(-std::numeric_limits<double>::max());
  std::vector<double> finite;
  for (double v : values) {
    // NaN and infinity are written as null and could not come back as numbers. Random bits give
    // them when all 11 exponent bits are set, about 1 in 2048, so roughly 10 of the 20000 patterns
    // drop out here.
    if (std::isfinite(v)) finite.push_back(v);
  }
  const std::string text = json::write(finite);
  auto back = json::read<std::vector<double>>(text);
  ASSERT_TRUE(back) << back.error().message();
  // A fatal check, because the loop below indexes the read vector by the positions of the written
  // one.
  ASSERT_EQ(back->size(), finite.size());
  for (std::size_t i = 0; i < finite.size(); ++i) {
    // Bits are compared instead of values because 0.0 == -0.0 holds, which would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>((*back)[i]), std::bit_cast<std::uint64_t>(finite[i])) << double_text(finite[i]);
  }
}

TEST(WriterStrings, MinimalEscapes) {
  // Only 0x1f is escaped here; the slash, the two-byte UTF-8 character and 0x7f pass through as
  // they are.
  EXPECT_EQ(json::write(std::string("\x1f/\xC3\xA9\x7f")), "\"\\u001f/\xC3\xA9\x7f\"");
  EXPECT_EQ(json::write(std::string("\"\\\b\t\n\x0b\f\r\x01")), R"("\"\\\b\t\n\u000b\f\r\u0001")");
  // The length is given because the constructor from a plain literal would stop at the leading
  // zero byte.
  EXPECT_EQ(json::write(std::string("\0a", 2)), R"("\u0000a")");
  EXPECT_EQ(json::write(std::string()), R"("")");
  const std::string all = [] {
    std::string s;
    // Starts at 1, so the byte at position i is i + 1, and the first 127 positions hold exactly
    // 0x01 to 0x7f.
    for (int c = 1; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  // Everything the writer writes reads back as the same text (here also bytes that are not UTF-8,
  // which the reader then refuses).
  std::string ascii = all.substr(0, 127);
  EXPECT_EQ(json::read<std::string>(json::write(ascii)).value(), ascii);
  // What a store counts a text as holding is what writing it takes.
  for (const std::string& text : {all, std::string("\0a", 2), std::string(), std::string("plain")})
    EXPECT_EQ(json::escaped_size(text) + 2, json::write(text).size());
}

// Long texts are scanned a word at a time: a byte to escape, or one just beside those, at every place
// of the words around it is written as one byte at a time would write it.
TEST(WriterStrings, EscapesAtEveryPlaceOfALongText) {
  auto one_at_a_time = [](const std::string& text) {
    std::string out = "\"";
    // Taken as unsigned char so that bytes from 0x80 up do not turn negative and fall under the c
    // < 0x20 test.
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
      else if (c == '\n') out += "\\n";
      else if (c < 0x20) out += "\\u00" + std::string{"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 0xF]};
      else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  // Space follows the last control byte, ! and # enclose the quote, and [ and ] enclose the
  // backslash. 0x80 and 0xdc are 0x00 and 0x5c with the top bit set, which a word-wise test must
  // not confuse with them. The length 15 keeps the zero byte and what follows it.
  const std::string odds("\"\\\n\x01\x1f\0 !#[]\x7f\x80\xdc\xff", 15);
  for (char odd : odds) {
    for (std::size_t at = 0; at < 24; ++at) {
      // 24 bytes span three 8-byte words, so the odd byte visits each place of a first, a middle
      // and a last word.
      std::string text(24, 'a');
      text[at] = odd;
      EXPECT_EQ(json::write(text), one_at_a_time(text)) << int{odd} << " at " << at;
      // escaped_size leaves out the two enclosing quotes, hence the 2.
      EXPECT_EQ(json::escaped_size(text) + 2, one_at_a_time(text).size()) << int{odd} << " at " << at;
    }
  }
}

TEST(WriterIntegers, PlainDecimal) {
  // INT64_MIN is the edge case: its magnitude does not fit in an int64_t, so negating it first
  // would overflow.
  EXPECT_EQ(json::write(std::vector<std::int64_t>{0, -1, INT64_MIN, INT64_MAX}),
            "[0,-1,-9223372036854775808,9223372036854775807]");
  // Above INT64_MAX; going through a signed type would print -1.
  EXPECT_EQ(json::write(std::vector<std::uint64_t>{UINT64_MAX}), "[18446744073709551615]");
  // uint8_t is a character type in C++, yet it must come out as a number and not as the byte 0xff.
  EXPECT_EQ(json::write(std::vector<std::uint8_t>{255}), "[255]");
  EXPECT_EQ(json::write(true), "true");
}

struct Inner {
  bool on = true;
  std::vector<int> list;
  static constexpr auto json_record() {
    using namespace pellix::json;
    // The output follows the order of these fields, as the expected texts below show.
    return record("Inner", field("on", &Inner::on), field("list", &Inner::list));
  }
};

struct Outer {
  std::string name;
  std::vector<Inner> items;
  std::map<std::string, int> empty_map;
  std::optional<Inner> none;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Outer", field("name", &Outer::name), field("items", &Outer::items),
                  field("empty_map", &Outer::empty_map), field("none", &Outer::none));
  }
};

TEST(WriterLayout, IndentedAndCompact) {
  // One value with both an empty and a filled list, an empty map and an absent optional, so each
  // case appears in both layouts.
  Outer value{"n", {Inner{true, {}}, Inner{false, {1, 2}}}, {}, std::nullopt};
  EXPECT_EQ(json::write(value), R"({"name":"n","items":[{"on":true,"list":[]},{"on":false,"list":[1,2]}],)"
                                R"("empty_map":{},"none":null})");
  // Each level adds two spaces and a colon is followed by one. Empty lists and maps stay closed on
  // their line, and no newline follows the last brace.
  EXPECT_EQ(json::write(value, json::Layout::Indented),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"on\": true,\n"
            "      \"list\": []\n"
            "    },\n"
            "    {\n"
            "      \"on\": false,\n"
            "      \"list\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"empty_map\": {},\n"
            "  \"none\": null\n"
            "}");
  EXPECT_EQ(json::write(std::vector<int>{}, json::Layout::Indented), "[]");
  EXPECT_EQ(json::write(std::vector<int>{7}, json::Layout::Indented), "[\n  7\n]");
}

}  // namespace

namespace {

// The fixed underlying type makes the cast of 7 further down a valid value of the enumeration,
// although no enumerator has it.
enum class Shade : std::uint8_t { Light, Dark };

}  // namespace

// The specialization has to stand in a namespace enclosing the template, so the unnamed namespace
// is closed around it, and it must come before the first write of a Shade.
template <>
struct pellix::json::EnumTexts<Shade> {
  static constexpr EnumText<Shade> texts[] = {{Shade::Light, "light"}, {Shade::Dark, "dark"}};
};

namespace {

// A value outside the texts would come out as something the reader refuses, so it is never written.
TEST(WriterEnumsDeathTest, AValueOutsideItsTextsStopsTheProgram) {
  EXPECT_EQ(json::write(std::vector<Shade>{Shade::Dark, Shade::Light}), R"(["dark","light"])");
  // EXPECT_DEATH runs the write in a child process and matches the pattern against its error
  // output, so the test program itself goes on.
  EXPECT_DEATH(json::write(static_cast<Shade>(7)), "the enumeration value 7 is outside its texts");
}

}  // namespace
