// Reader faults: every text with its line and column, and what each member kind accepts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "pellix/json/json.h"

namespace {

namespace json = pellix::json;

// Puts a value of type T under the one key "v". The prefix {"v": is five bytes long, so in the
// tests the value starts at column 6. The field is not defaulted, so leaving it out is a fault
// unless T is optional.
template <class T>
struct One {
  T v{};
  static constexpr auto json_record() { return json::record("One", json::field("v", &One::v)); }
};

// One required string, for the tests of missing, repeated and unknown keys. Messages call it
// ArtRequest, the name given to record.
struct Art {
  std::string id;
  static constexpr auto json_record() { return json::record("ArtRequest", json::field("id", &Art::id)); }
};

// Both members start as true and are defaulted: {} and [] can be read, and a false can only have
// come from the text.
struct Flags {
  bool a = true;
  bool b = true;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Flags", field("a", &Flags::a, Defaulted), field("b", &Flags::b, Defaulted));
  }
};

using StringIntMap = std::map<std::string, int>;

// Two names here and three in Colour, because the message for an unknown name is worded
// differently: "`film` or `series`" against "one of `red`, `green`, `blue`".
enum class Kind { Film, Series };
enum class Colour { Red, Green, Blue };

}  // namespace

// It has to stand outside the unnamed namespace and before the tests, whose reads of One<Kind>
// need it.
template <>
struct pellix::json::EnumTexts<Kind> {
  static constexpr EnumText<Kind> texts[] = {{Kind::Film, "film"}, {Kind::Series, "series"}};
};
template <>
struct pellix::json::EnumTexts<Colour> {
  static constexpr EnumText<Colour> texts[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"}};
};

namespace {

// Arrays nested as deep as the text says, each one read into a member (counted against the limit).
struct Nest {
  int depth = 0;
};

// Calls itself once per level, so the depth of the text is also the depth of the calls. "[]" gives
// 1 and "[[],[[]]]" gives 3.
struct NestCodec {
  static bool read(json::Reader& r, Nest& out) {
    if (!r.begin_array("a sequence")) return false;
    for (;;) {
      // Negative means a fault that the reader already holds, zero the end of the array, and
      // positive that an element follows and must be read before the next call.
      const int next = r.next_element();
      if (next < 0) return false;
      if (next == 0) break;
      Nest inner;
      if (!read(r, inner)) return false;
      // The deepest of the elements counts, not their sum; this array's own level is added once
      // after the loop.
      out.depth = std::max(out.depth, inner.depth);
    }
    ++out.depth;
    return r.end_array();
  }
  // Nests are only read in these tests.
  static void write(json::Writer&, const Nest&) {}
};

// Gives the message of a failed read, or "(read)" for a successful one, so that accepted and
// refused texts can stand in one table.
template <class T>
std::string fault(std::string_view text) {
  auto result = json::read<T>(text);
  if (result) return "(read)";
  return result.error().message();
}

struct Case {
  std::string_view text;
  std::string_view message;
};

// A plain function pointer, which the lambdas of the tests convert to because they capture
// nothing. EXPECT_EQ goes on after a mismatch, so one wrong case does not hide the rest, and the
// input is printed to tell which it was.
void expect_faults(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.message) << "input: " << c.text;
}

// Columns count bytes from 1, and a line break starts them again. A wrong byte is told at its own
// column: in {"a":tru} the closing brace at 9 stands where the "e" should. When the text ends too
// early, the column is that of its last byte, so it is 0 for an empty text.
TEST(ReaderSyntax, FaultsAndPositions) {
  // Flags has two fields, so in an array a third element is a trailing character, while a missing
  // comma between the first two is an expected one. Bytes that are not UTF-8 are told at the
  // closing quote of their string: for the key "\xff" that is column 4, though the byte is at 3. A
  // byte order mark and a form feed are not taken as blanks.
  expect_faults(
      {
          {"", "EOF while parsing a value at line 1 column 0"},
          {"   ", "EOF while parsing a value at line 1 column 3"},
          {"{}\n", "(read)"},
          {" \t\r\n{} \n", "(read)"},
          {"{} x", "trailing characters at line 1 column 4"},
          {"{}{}", "trailing characters at line 1 column 3"},
          {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
          {"\f{}", "expected value at line 1 column 1"},
          {R"({"a":tru})", "expected ident at line 1 column 9"},
          {R"({"a":tr)", "EOF while parsing a value at line 1 column 7"},
          {R"({"a":True})", "expected value at line 1 column 6"},
          {R"({"a":true)", "EOF while parsing an object at line 1 column 9"},
          {R"({"a")", "EOF while parsing an object at line 1 column 4"},
          {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
          {R"({"a":true,)", "EOF while parsing a value at line 1 column 10"},
          {R"({"a" true})", "expected `:` at line 1 column 6"},
          {R"({"a":true "b":false})", "expected `,` or `}` at line 1 column 11"},
          {R"({"a":true,})", "trailing comma at line 1 column 11"},
          {R"({1:true})", "key must be a string at line 1 column 2"},
          {R"({,})", "key must be a string at line 1 column 2"},
          {R"([true,])", "trailing comma at line 1 column 7"},
          {R"([true true])", "expected `,` or `]` at line 1 column 7"},
          {R"([true,true,true])", "trailing characters at line 1 column 12"},
          {R"([true,true,])", "trailing comma at line 1 column 12"},
          {R"([true,true)", "EOF while parsing a list at line 1 column 10"},
          {R"([true)", "EOF while parsing a list at line 1 column 5"},
          {R"({"a\q":1})", "invalid escape at line 1 column 5"},
          {R"({"a\u12G4":1})", "invalid escape at line 1 column 8"},
          {R"({"\ud800":1})", "unexpected end of hex escape at line 1 column 9"},
          {R"({"\ud800\n":1})", "unexpected end of hex escape at line 1 column 10"},
          {R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
          {R"({"\ud800\u0041":1})", "lone leading surrogate in hex escape at line 1 column 14"},
          {R"({"a)", "EOF while parsing a string at line 1 column 3"},
          {R"({"a\)", "EOF while parsing a string at line 1 column 4"},
          {R"({"a\u00)", "EOF while parsing a string at line 1 column 7"},
          {"{\"a\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
          {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
          {"{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
          {"{\"\xed\xa0\x80\":1}", "invalid unicode code point at line 1 column 6"},  // an encoded surrogate
          {"{\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 5"},      // overlong
          {"{\n\"a\":true,\n\"b\" 1}", "expected `:` at line 3 column 5"},
          {"{\r\n\"a\":x}", "expected value at line 2 column 5"},
      },
      [](std::string_view text) { return fault<Flags>(text); });
}

// A text that starts like a number and goes wrong is an invalid number, told at the first byte
// that does not fit: the 1 of 01 is at column 7. One that cannot start a number, such as +1 or .5,
// is no value at all. Being out of range shows only after the whole number, so 1e400 is told at
// its last digit, column 10.
TEST(ReaderSyntax, Numbers) {
  expect_faults(
      {
          {R"({"v":01})", "invalid number at line 1 column 7"},
          {R"({"v":-})", "invalid number at line 1 column 7"},
          {R"({"v":-)", "EOF while parsing a value at line 1 column 6"},
          {R"({"v":1.})", "invalid number at line 1 column 8"},
          {R"({"v":1.)", "EOF while parsing a value at line 1 column 7"},
          {R"({"v":1e})", "invalid number at line 1 column 8"},
          {R"({"v":1e)", "EOF while parsing a value at line 1 column 7"},
          {R"({"v":1e+)", "EOF while parsing a value at line 1 column 8"},
          {R"({"v":+1})", "expected value at line 1 column 6"},
          {R"({"v":.5})", "expected value at line 1 column 6"},
          {R"({"v":NaN})", "expected value at line 1 column 6"},
          {R"({"v":Infinity})", "expected value at line 1 column 6"},
          {R"({"v":1e400})", "number out of range at line 1 column 10"},
          {R"({"v":-1.5e309})", "number out of range at line 1 column 13"},
          {R"({"v":1)", "EOF while parsing an object at line 1 column 6"},
      },
      [](std::string_view text) { return fault<One<double>>(text); });
}

// What is too small becomes zero and keeps its sign, where what is too large is refused. Integers
// beyond 64 bits are read as the nearest double. The last two forms lie below the smallest normal
// double and must still come back exactly.
TEST(ReaderSyntax, NumberForms) {
  struct Form {
    std::string_view text;
    double value;
  };
  for (const Form& f : std::vector<Form>{
           {"0", 0.0},
           {"-0", -0.0},
           {"5", 5.0},
           {"1.5", 1.5},
           {"1E2", 100.0},
           {"1e-2", 0.01},
           {"-1.25e+2", -125.0},
           {"1e-400", 0.0},
           {"-1e-400", -0.0},
           {"0e400", 0.0},
           {"18446744073709551616", 18446744073709551616.0},
           {"-9223372036854775809", -9223372036854775808.0},
           {"123456789012345678901234567890", 1.2345678901234568e29},
           {"2.2250738585072011e-308", 2.2250738585072011e-308},
           {"4.9406564584124654e-324", 4.9406564584124654e-324},
       }) {
    // fmt needs its braces doubled, so for "5" this gives {"v":5}.
    auto read = json::read<One<double>>(fmt::format(R"({{"v":{}}})", f.text));
    ASSERT_TRUE(read) << f.text << ": " << read.error().message();
    EXPECT_EQ(read->v, f.value) << f.text;
    // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(read->v), std::signbit(f.value)) << f.text;
  }
}

// Two faults are kept apart. A number with a fraction or an exponent, or one that no 64-bit
// integer holds, is a floating point number and so of the wrong type. An integer outside the
// member's range has the right type and a wrong value. Both are told at the last byte of the
// number.
TEST(ReaderMembers, IntegerWidthsAndClasses) {
  using json::read;
  EXPECT_EQ(fault<One<std::uint64_t>>(R"({"v":1.0})"), "invalid type: floating point `1.0`, expected u64 at line 1 column 8");
  EXPECT_EQ(fault<One<std::uint64_t>>(R"({"v":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 7");
  // An integer has no negative zero, so -0 counts as floating point, for signed members too.
  EXPECT_EQ(fault<One<std::uint64_t>>(R"({"v":-0})"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 7");
  EXPECT_EQ(fault<One<std::int64_t>>(R"({"v":-0})"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 7");
  // Its value is whole, but the exponent makes it floating point. The message shows the value as
  // 100.0, not as it was written.
  EXPECT_EQ(fault<One<std::uint64_t>>(R"({"v":1e2})"), "invalid type: floating point `100.0`, expected u64 at line 1 column 8");
  // One more than the largest 64-bit unsigned integer, so it is held as a double and shown in its
  // shortest form.
  EXPECT_EQ(fault<One<std::uint64_t>>(R"({"v":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 25");
  // From here on mostly the first value beyond a type's range, where a wrong comparison or a
  // silent cut to the smaller width would show; 65536 cut to 16 bits would be 0.
  EXPECT_EQ(fault<One<std::uint16_t>>(R"({"v":65536})"), "invalid value: integer `65536`, expected u16 at line 1 column 10");
  EXPECT_EQ(fault<One<std::uint32_t>>(R"({"v":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 15");
  EXPECT_EQ(fault<One<std::uint8_t>>(R"({"v":256})"), "invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(fault<One<std::int32_t>>(R"({"v":2147483648})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 15");
  EXPECT_EQ(fault<One<std::int32_t>>(R"({"v":-2147483649})"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 16");
  // Too large for the member, but an unsigned 64-bit integer still holds it, so it is a wrong
  // value. The negative number in the next check fits neither 64-bit type and is therefore
  // floating point.
  EXPECT_EQ(fault<One<std::int64_t>>(R"({"v":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24");
  EXPECT_EQ(fault<One<std::int64_t>>(R"({"v":-9223372036854775809})"),
            "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 25");
  // Neither a string of digits nor a boolean is turned into a number.
  EXPECT_EQ(fault<One<std::uint64_t>>(R"({"v":"1"})"), "invalid type: string \"1\", expected u64 at line 1 column 8");
  EXPECT_EQ(fault<One<std::uint64_t>>(R"({"v":true})"), "invalid type: boolean `true`, expected u64 at line 1 column 9");

  // The other side of the limits: the largest and smallest values themselves are read exactly,
  // without passing through a double, which could not hold all their digits.
  EXPECT_EQ(json::read<One<std::uint64_t>>(R"({"v":18446744073709551615})")->v, 18446744073709551615ULL);
  EXPECT_EQ(json::read<One<std::int64_t>>(R"({"v":-9223372036854775808})")->v, INT64_MIN);
  EXPECT_EQ(json::read<One<std::int64_t>>(R"({"v":9223372036854775807})")->v, INT64_MAX);
  EXPECT_EQ(json::read<One<std::uint16_t>>(R"({"v":0})")->v, 0);
  EXPECT_EQ(json::read<One<int>>(R"({"v":-5})")->v, -5);
}

TEST(ReaderMembers, KindsAndFoundValues) {
  // Writer::number writes null for a double that is not finite, and a plain double member does not
  // take that null back.
  EXPECT_EQ(fault<One<double>>(R"({"v":null})"), "invalid type: null, expected f64 at line 1 column 9");
  // The reverse of the integer members: a double takes a number written without a fraction.
  EXPECT_EQ(json::read<One<double>>(R"({"v":5})")->v, 5.0);
  EXPECT_EQ(fault<One<std::string>>(R"({"v":null})"), "invalid type: null, expected a string at line 1 column 9");
  // For a sequence or a map the column is 5, that of the byte before its bracket at 6, while
  // scalars are told at their last byte.
  EXPECT_EQ(fault<One<std::string>>(R"({"v":[1]})"), "invalid type: sequence, expected a string at line 1 column 5");
  EXPECT_EQ(fault<One<std::string>>(R"({"v":{}})"), "invalid type: map, expected a string at line 1 column 5");
  EXPECT_EQ(fault<One<std::string>>(R"({"v":1.5})"), "invalid type: floating point `1.5`, expected a string at line 1 column 8");
  EXPECT_EQ(fault<One<bool>>(R"({"v":"true"})"), "invalid type: string \"true\", expected a boolean at line 1 column 11");
  EXPECT_EQ(fault<One<bool>>(R"({"v":0})"), "invalid type: integer `0`, expected a boolean at line 1 column 6");
  EXPECT_EQ(fault<One<bool>>(R"({"v":"a\"b\\c\nd\u0001"})"),
            "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected a boolean at line 1 column 23");
  EXPECT_EQ(fault<One<std::vector<std::uint8_t>>>(R"({"v":{}})"), "invalid type: map, expected a sequence at line 1 column 5");
  EXPECT_EQ(fault<One<std::vector<std::uint8_t>>>(R"({"v":null})"), "invalid type: null, expected a sequence at line 1 column 9");
  // A member list has its own message for a comma before the bracket; a list that is read over
  // tells "expected value" instead.
  EXPECT_EQ(fault<One<std::vector<std::uint8_t>>>(R"({"v":[1,]})"), "trailing comma at line 1 column 9");
  EXPECT_EQ(fault<One<std::vector<std::uint8_t>>>(R"({"v":[1)"), "EOF while parsing a list at line 1 column 7");
  EXPECT_EQ(fault<One<std::vector<std::uint8_t>>>(R"({"v":[1 2]})"), "expected `,` or `]` at line 1 column 9");
  EXPECT_EQ(fault<One<StringIntMap>>(R"({"v":[]})"), "invalid type: sequence, expected a map at line 1 column 5");
  // An optional passes on the faults of the type inside it, and the message names u8 alone.
  EXPECT_EQ(fault<One<std::optional<std::uint8_t>>>(R"({"v":300})"), "invalid value: integer `300`, expected u8 at line 1 column 8");
  // The n already settles that this must be null, so it is a broken word and not a value of the
  // wrong type.
  EXPECT_EQ(fault<One<std::optional<std::uint8_t>>>(R"({"v":nul})"), "expected ident at line 1 column 9");
  EXPECT_FALSE(json::read<One<std::optional<std::uint8_t>>>(R"({"v":null})")->v);
  // An optional field may be missing from an object even without Defaulted.
  EXPECT_EQ(json::read<One<std::optional<std::uint8_t>>>(R"({})")->v, std::nullopt);
  // A key is a duplicate even when its first value was null.
  EXPECT_EQ(fault<One<std::optional<std::uint8_t>>>(R"({"v":null,"v" :1})"), "duplicate field `v` at line 1 column 14");
}

// A missing field shows only at the closing brace, and an array that is too short at its closing
// bracket: {} is told at column 2. A repeated field is told at its key, so in {"id":"a","id"} the
// missing colon does not matter.
TEST(ReaderRecords, ObjectAndArrayForms) {
  // Art has one field, so whatever follows the first element, with or without a comma, is
  // trailing, unless the comma is directly before the bracket. The cases with "x" put the fault in
  // a value that is read over: it is still checked in full, but a trailing comma gives "expected
  // value" in a list and "key must be a string" in an object.
  expect_faults(
      {
          {"5", "invalid type: integer `5`, expected struct ArtRequest at line 1 column 1"},
          {"\"x\"", "invalid type: string \"x\", expected struct ArtRequest at line 1 column 3"},
          {"null", "invalid type: null, expected struct ArtRequest at line 1 column 4"},
          {"{}", "missing field `id` at line 1 column 2"},
          {" { } ", "missing field `id` at line 1 column 4"},
          {"{\n}", "missing field `id` at line 2 column 1"},
          {R"({"ID":"x"})", "missing field `id` at line 1 column 10"},
          {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
          {R"({"id":"a","id"})", "duplicate field `id` at line 1 column 15"},
          {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
          {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
          {"[]", "invalid length 0, expected struct ArtRequest with 1 element at line 1 column 2"},
          {"[ ]", "invalid length 0, expected struct ArtRequest with 1 element at line 1 column 3"},
          {R"(["a","b"])", "trailing characters at line 1 column 6"},
          {R"(["a",])", "trailing comma at line 1 column 6"},
          {R"(["a" "b"])", "trailing characters at line 1 column 6"},
          {R"(["a")", "EOF while parsing a list at line 1 column 4"},
          {R"([,"a"])", "expected value at line 1 column 2"},
          {R"({"x":{"y":[[[1]]]},"id":"a"})", "(read)"},
          {R"({"id":"a","x":[1,{"k":[true,null,"s"]},-2.5e3]})", "(read)"},
          {R"({"id":"a","x":[1,]})", "expected value at line 1 column 18"},
          {R"({"id":"a","x":{"k":1,}})", "key must be a string at line 1 column 22"},
          {R"({"id":"a","x":{"k" 1}})", "expected `:` at line 1 column 20"},
          {R"({"id":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 18"},
          {R"({"id":"a","x":{"k":1 "j":2}})", "expected `,` or `}` at line 1 column 22"},
          {R"({"id":"a","x":[)", "EOF while parsing a list at line 1 column 15"},
          {R"({"id":"a","x":[1)", "EOF while parsing a list at line 1 column 16"},
          {R"({"id":"a","x":{"k":1)", "EOF while parsing an object at line 1 column 20"},
          {R"({"id":"a","x":-})", "invalid number at line 1 column 16"},
          {R"({"id":"a","x":1.})", "invalid number at line 1 column 17"},
          {R"({"id":"a","x":1e400})", "number out of range at line 1 column 19"},
          {R"({"id":"a","x":"\q"})", "invalid escape at line 1 column 17"},
          {"{\"id\":\"a\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
          {R"({"id":"a","x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 21"},
          {"{\"id\":\"a\",\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
          {R"({"id":"a","x":nul})", "expected ident at line 1 column 18"},
      },
      [](std::string_view text) { return fault<Art>(text); });

  auto array = json::read<Art>(R"(["a"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, "a");
  // The array ends after the first field. The second is defaulted and keeps its true, and an empty
  // array leaves both as they were.
  auto flags = json::read<Flags>("[false]");
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->a);
  EXPECT_TRUE(flags->b);
  EXPECT_TRUE(json::read<Flags>("[]"));
}

// A value read over (under a key the record does not define), and the syntax check, refuse what a
// member refuses, with the same text at the same place: each value stands where a member's would.
TEST(ReaderRecords, ReadOverValuesFailAsMembersDo) {
  // The column counts from 1 within the value, so that one case serves wherever the value is put:
  // the number of bytes before it is added.
  struct Over {
    std::string_view value;
    std::string_view text;  // empty: read
    std::size_t column;     // within the value
  };
  // Strings that are not UTF-8 are told at their closing quote, which is why "\xff" has 3. An
  // escape is told where it goes wrong, so in "\xff\q" it comes first, at 4. Numbers out of range
  // are told at their last byte, so the column is their length. An empty text with column 0 marks
  // a value that must be read, such as 123e-10000000, which is merely too small.
  const std::vector<Over> cases = {
      {"\"\xff\"", "invalid unicode code point", 3},
      {"\"a\xc3\"", "invalid unicode code point", 4},            // cut off
      {"\"\x80\"", "invalid unicode code point", 3},             // a lone continuation byte
      {"\"\xe9t\xe9\"", "invalid unicode code point", 5},        // Latin-1
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 5},     // an encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point", 4},         // overlong
      {"\"\xfc\x80\x80\x80\x80\x80\"", "invalid unicode code point", 8},
      {"\"\xf4\xbf\xbf\xbf\"", "invalid unicode code point", 6}, // above U+10FFFF
      {"\"\xff\\q\"", "invalid escape", 4},                      // the first fault is the one told
      {R"("\ud800")", "unexpected end of hex escape", 8},
      {R"("\ud800abc")", "unexpected end of hex escape", 8},
      {R"("\ud800\n")", "unexpected end of hex escape", 9},
      {R"("\uDADA")", "unexpected end of hex escape", 8},
      {R"("\udfaa")", "lone leading surrogate in hex escape", 7},
      {R"("\uDd1e\uD834")", "lone leading surrogate in hex escape", 7},
      {R"("\uD888\u1234")", "lone leading surrogate in hex escape", 13},
      {R"("\ud800\ud800\n")", "lone leading surrogate in hex escape", 13},
      {R"("\ud83d\ude00\u00e9")", "", 0},
      {"\"\xf0\x9f\x98\x80\xc3\xa9\"", "", 0},
      {"1e400", "number out of range", 5},
      {"-1e+9999", "number out of range", 8},
      {"1.5e+9999", "number out of range", 9},
      {"123123e100000", "number out of range", 13},
      {"-123123e100000", "number out of range", 14},
      {"0.4e006699999999999999999999999999", "number out of range", 34},
      {"123e-10000000", "", 0},
      {"-123123123123123123123123123123", "", 0},
      {"1.7976931348623157e308", "", 0},
  };
  // With five bytes before it, the fault at 3 in "\xff" is expected at column 8.
  auto message = [](const Over& c, std::size_t before) {
    if (c.text.empty()) return std::string("(read)");
    return fmt::format("{} at line 1 column {}", c.text, before + c.column);
  };
  // Chooses a member type that fits the value, so that what is refused is its form and not its
  // type.
  auto member = [](const Over& c, std::string_view text) {
    return c.value.starts_with('"') ? fault<One<std::string>>(text) : fault<One<double>>(text);
  };
  // The same choice for the elements of a list.
  auto listed = [](const Over& c, std::string_view text) {
    return c.value.starts_with('"') ? fault<One<std::vector<std::string>>>(text)
                                    : fault<One<std::vector<double>>>(text);
  };
  // The syntax check has no type to read into, but its result carries the same kind of error.
  auto checked = [](std::string_view text) {
    auto result = json::validate(text);
    return result ? std::string("(read)") : result.error().message();
  };
  for (const Over& c : cases) {
    const std::string value(c.value);
    // At the top of a record, inside a list, and as the key of a nested map.
    EXPECT_EQ(member(c, "{\"v\":" + value + "}"), message(c, 5)) << "member: " << c.value;
    // Flags has no field "x". The key is as long as "v", so the expected column is the same as for
    // the member.
    EXPECT_EQ(fault<Flags>("{\"x\":" + value + "}"), message(c, 5)) << "read over: " << c.value;
    EXPECT_EQ(checked("{\"x\":" + value + "}"), message(c, 5)) << "checked: " << c.value;
    // The bracket is one more byte before the value, hence 6 here and in the lists and maps below.
    EXPECT_EQ(listed(c, "{\"v\":[" + value + "]}"), message(c, 6)) << "member list: " << c.value;
    EXPECT_EQ(fault<Flags>("{\"x\":[" + value + "]}"), message(c, 6)) << "read over list: " << c.value;
    // Only a string can be a key, so the numbers are left out. The ":1" after it completes the
    // entry for those strings that are accepted.
    if (c.value.starts_with('"')) {
      EXPECT_EQ(fault<One<StringIntMap>>("{\"v\":{" + value + ":1}}"), message(c, 6)) << "member key: " << c.value;
      EXPECT_EQ(fault<Flags>("{\"x\":{" + value + ":1}}"), message(c, 6)) << "read over key: " << c.value;
    }
  }
  // A number cut off at the very end of the text, read over as a member is.
  for (std::string_view end : {"-", "1.", "1e", "1e+"}) {
    const std::string over = "{\"x\":" + std::string(end);
    // Both prefixes are five bytes long, so the whole messages can be compared, columns included.
    EXPECT_EQ(fault<Flags>(over), fault<One<double>>("{\"v\":" + std::string(end))) << end;
    // The column of the last byte is the length of the text: 6 for {"x":- as an example.
    EXPECT_EQ(checked(over), fmt::format("EOF while parsing a value at line 1 column {}", over.size())) << end;
  }
}

TEST(ReaderRecords, KeysAreExactAfterUnescaping) {
  EXPECT_EQ(json::read<Art>(R"({"\u0069d":"x"})")->id, "x");
  EXPECT_EQ(json::read<Art>(R"({"id":"\u00e9\ud83d\ude00\/\b\f\n\r\t"})")->id, "\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t");
  // Case counts: both keys are unknown and read over, and the missing field is told at the closing
  // brace, column 19.
  EXPECT_EQ(fault<Art>(R"({"Id":"x","iD":"y"})"), "missing field `id` at line 1 column 19");
}

TEST(ReaderEnums, VariantNames) {
  EXPECT_EQ(json::read<One<Kind>>(R"({"v":"series"})")->v, Kind::Series);
  // A name may also be the single key of an object whose value is null; blanks inside make no
  // difference.
  EXPECT_EQ(json::read<One<Kind>>(R"({"v":{"series":null}})")->v, Kind::Series);
  EXPECT_EQ(json::read<One<Kind>>(R"({"v": { "film" : null } })")->v, Kind::Film);
  // What is neither a string nor an object gives "expected value" at its first byte, not the
  // "invalid type" that other members tell. In the object form the name is checked before its
  // value, the value must be null, and a second entry is refused. An unknown name is told at its
  // closing quote: "tv" starts at 6 and ends at 9.
  expect_faults(
      {
          {R"({"v":"tv"})", "unknown variant `tv`, expected `film` or `series` at line 1 column 9"},
          {R"({"v":"Film"})", "unknown variant `Film`, expected `film` or `series` at line 1 column 11"},
          {R"({"v":5})", "expected value at line 1 column 6"},
          {R"({"v":null})", "expected value at line 1 column 6"},
          {R"({"v":{}})", "expected value at line 1 column 7"},
          {R"({"v":{5:null}})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
          {R"({"v":{"tv":null}})", "unknown variant `tv`, expected `film` or `series` at line 1 column 10"},
          {R"({"v":{"film":1}})", "invalid type: integer `1`, expected unit at line 1 column 14"},
          {R"({"v":{"film":null,"x":1}})", "expected value at line 1 column 17"},
          {R"({"v":{"film":null)", "EOF while parsing an object at line 1 column 17"},
      },
      [](std::string_view text) { return fault<One<Kind>>(text); });
  EXPECT_EQ(fault<One<Colour>>(R"({"v":"pink"})"),
            "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 11");
  // Writing takes the name from the same table as reading.
  EXPECT_EQ(json::write(One<Colour>{Colour::Blue}), R"({"v":"blue"})");
}

TEST(ReaderLimits, RecursionCountsOnlyMembers) {
  // The given number of opening brackets and as many closing ones; nest(2) is [[]].
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto read_nest = [](std::string_view text) { return json::read<Nest, NestCodec>(text); };
  // The limit lies exactly here: 127 levels are read, and the 128th bracket, at column 128, is
  // refused.
  ASSERT_TRUE(read_nest(nest(127)));
  EXPECT_EQ(read_nest(nest(127))->depth, 127);
  EXPECT_EQ(read_nest(nest(128)).error().message(), "recursion limit exceeded at line 1 column 128");
  // Skipped values are read over without counting and without recursion.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Art does not know "x", so the 200000 levels are only read over. If they took a call each, the
  // stack could run out.
  EXPECT_EQ(json::read<Art>(R"({"x":)" + deep + R"(,"id":"a"})")->id, "a");
  EXPECT_TRUE(json::validate(deep));
  // Compares the text without its position, which message() would add.
  EXPECT_EQ(json::validate(std::string(100000, '[')).error().text, "EOF while parsing a list");
  // Objects are nested as well as arrays, since the reader has to remember for each open level
  // which bracket closes it.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += R"({"k":)";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(json::validate(objects));
}

TEST(ReaderMaps, LaterKeyWinsAndKeysAreDecoded) {
  // "a" comes twice, so four entries give three keys.
  auto map = json::read<std::map<std::string, std::vector<int>>>(R"({"a":[1],"b":[],"a":[2,3],"\u00e9":[]})");
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->size(), 3u);
  // The later list replaces the earlier one and is not appended to it, which would give 1, 2, 3.
  EXPECT_EQ(map->at("a"), (std::vector<int>{2, 3}));
  // The key is stored unescaped, as the two UTF-8 bytes of U+00E9.
  EXPECT_TRUE(map->contains("\xC3\xA9"));
  // The second value of a repeated key is read like the first, so its fault is told, at column 12.
  EXPECT_EQ(fault<StringIntMap>(R"({"a":1,"a":x})"), "expected value at line 1 column 12");
  EXPECT_EQ(fault<StringIntMap>("{\"\xff\":1}"), "invalid unicode code point at line 1 column 4");
}

}  // namespace

namespace {

// Each value of an object as its raw text, read later by whoever wants it.
struct RawText {
  static bool read(json::Reader& r, std::string& out) {
    std::string_view text;
    if (!r.read_raw(text)) return false;
    // The string takes its own copy, because a view does not own the bytes it shows and the map
    // outlives the reading.
    out.assign(text);
    return true;
  }
};

using RawMap = std::map<std::string, std::string>;

TEST(ReaderRaw, GivesEachValueAsWrittenAndRefusesWhatIsNotJson) {
  // Blanks inside a value stay and those around it go, as before the comma after the array. The
  // brace inside the string "}" must not end the object. The string keeps its quotes and its
  // escape, and the number its exponent: raw text is neither unescaped nor normalised.
  auto raw = json::read<RawMap, json::MapWith<RawText>>(R"({"a": [1, {"b":"}"}] ,"c":"x\"y","d":-0.5e3 })");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, (RawMap{{"a", R"([1, {"b":"}"}])"}, {"c", R"("x\"y")"}, {"d", "-0.5e3"}}));
  auto refused = [](std::string_view text) {
    auto read = json::read<RawMap, json::MapWith<RawText>>(text);
    return read ? std::string("(read)") : read.error().message();
  };
  EXPECT_EQ(refused(R"({"a":01})"), "invalid number at line 1 column 7");
  EXPECT_EQ(refused(R"({"a":tru})"), "expected ident at line 1 column 9");
  // Inside a raw value a trailing comma gives the message of values that are read over, not that
  // of a member list.
  EXPECT_EQ(refused(R"({"a":[1,]})"), "expected value at line 1 column 9");
  // The raw value 1 is complete here; what is cut off is the map around it.
  EXPECT_EQ(refused(R"({"a":1)"), "EOF while parsing an object at line 1 column 6");
}

}  // namespace
