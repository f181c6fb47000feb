// UTF-8: what is well-formed, and how many U+FFFD each way of making text valid puts for a fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellix/json/utf8.h"

namespace {

namespace json = pellix::json;

// U+FFFD as its three UTF-8 bytes. The test below counts these and removes them from the replaced
// text.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// A maximal subpart is the longest run of bytes that could still begin a well-formed character. E2
// 82 could go on to E2 82 AC, so it gets one U+FFFD as a subpart but two by bytes. In E0 80 AF, 80
// may not follow E0, so each byte is a fault of its own and both ways give three.
TEST(Utf8, CheckingAndReplacing) {
  struct Case {
    std::string_view what;
    std::string bytes;
    int per_subpart;  // U+FFFD put for the faults, one per maximal subpart; 0: the text is valid
    int per_byte;
    std::string_view kept = "";  // what is left of an invalid text beside the U+FFFD
  };
  // The text with a NUL passes its length, as it would otherwise end at the NUL.
  for (const Case& c : std::vector<Case>{
           {"empty", "", 0, 0},
           {"ASCII with NUL", std::string("a\0b", 3), 0, 0},
           {"two bytes", "caf\xC3\xA9", 0, 0},
           {"three bytes", "\xE2\x82\xAC", 0, 0},
           {"four bytes", "\xF0\x9F\x98\x80", 0, 0},
           {"first and last of each length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 0, 0},
           {"just before and after the surrogates", "\xED\x9F\xBF\xEE\x80\x80", 0, 0},
           {"overlong two bytes", "\xC0\xAF", 2, 2},
           {"overlong two bytes, C1", "\xC1\xBF", 2, 2},
           {"overlong three bytes", "\xE0\x80\xAF", 3, 3},
           {"overlong four bytes", "\xF0\x8F\xBF\xBF", 4, 4},
           {"high surrogate", "\xED\xA0\x80", 3, 3},
           {"low surrogate", "\xED\xBF\xBF", 3, 3},
           {"U+110000", "\xF4\x90\x80\x80", 4, 4},
           {"lead F5", "\xF5\x80\x80\x80", 4, 4},
           {"five-byte form", "\xF8\x88\x80\x80\x80", 5, 5},
           {"six-byte form", "\xFC\x84\x80\x80\x80\x80", 6, 6},
           {"FE and FF", "\xFE\xFF", 2, 2},
           {"lone continuation byte", "\x80", 1, 1},
           {"continuation bytes", "\x80\xBF\x80", 3, 3},
           {"cut-off two bytes", "\xC3", 1, 1},
           {"cut-off three bytes", "\xE2\x82", 1, 2},
           {"cut-off four bytes", "\xF0\x9F\x98", 1, 3},
           {"cut off by ASCII", "\xF0\x9F" "a", 1, 2, "a"},
           {"cut off by a lead", "\xE2\x82\xC3\xA9", 1, 2, "\xC3\xA9"},
           {"a good lead after a bad one", "\xE0\x9F\xE2\x82\xAC", 2, 2, "\xE2\x82\xAC"},
       }) {
    SCOPED_TRACE(c.what);
    // A `per_subpart` of 0 doubles as the mark of a valid text, which both ways must return
    // unchanged.
    EXPECT_EQ(json::is_utf8(c.bytes), c.per_subpart == 0);
    if (c.per_subpart == 0) {
      EXPECT_EQ(json::lossy_utf8(c.bytes, json::Replace::EachSubpart), c.bytes);
      EXPECT_EQ(json::lossy_utf8(c.bytes, json::Replace::EachByte), c.bytes);
      continue;
    }
    for (auto [replace, count] : {std::pair{json::Replace::EachSubpart, c.per_subpart}, std::pair{json::Replace::EachByte, c.per_byte}}) {
      std::string text = json::lossy_utf8(c.bytes, replace);
      EXPECT_TRUE(json::is_utf8(text));
      int found = 0;
      // No invalid row holds a U+FFFD of its own, so each one found was put there for a fault.
      // What remains after erasing them must be the good characters, untouched.
      for (auto at = text.find(fffd); at != std::string::npos; at = text.find(fffd)) text.erase(at, fffd.size()), ++found;
      EXPECT_EQ(found, count);
      EXPECT_EQ(text, c.kept);
    }
  }
}

TEST(Utf8, ReplacementsStandWhereTheFaultWas) {
  // The literals are split because `\x` takes in every hex digit that follows, and `b` and `c` are
  // hex digits.
  EXPECT_EQ(json::lossy_utf8("a\xE2\x82" "b\xFF" "c", json::Replace::EachSubpart), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(json::lossy_utf8("a\xE2\x82" "b\xFF" "c", json::Replace::EachByte),
            "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
}

// A fault gives code -1, with the length of the maximal subpart to step over: 3 for F0 9F 98, but
// 1 for ED A0 80, as A0 may not follow ED. Bytes after the first character are not counted, so C3
// A9 followed by `z` has length 2.
TEST(Utf8, StepsGiveTheCodePoint) {
  struct Case {
    std::string bytes;
    std::int32_t code;
    std::size_t length;
  };
  for (const Case& c : std::vector<Case>{
           {"A", 'A', 1},
           {"\xC3\xA9z", 0xE9, 2},
           {"\xE2\x82\xAC", 0x20AC, 3},
           {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
           {"\xED\xA0\x80", -1, 1},
           {"\xF0\x9F\x98", -1, 3},
           {"\xF0\x9F\x98" "A", -1, 3},
       }) {
    auto step = json::next_utf8(c.bytes);
    EXPECT_EQ(step.code, c.code) << c.bytes;
    EXPECT_EQ(step.length, c.length) << c.bytes;
  }
}

TEST(Utf8, AppendingWritesEachLength) {
  // Includes the borders between lengths: U+07FF is the last of two bytes and U+0800 the first of
  // three, U+FFFF the last of three and U+10000 the first of four.
  for (char32_t code : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\u20AC', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string text;
    json::append_utf8(text, code);
    auto step = json::next_utf8(text);
    EXPECT_EQ(step.code, static_cast<std::int32_t>(code));
    // One step must use up the whole text, so nothing beyond the one character was appended.
    EXPECT_EQ(step.length, text.size());
  }
}

}  // namespace
