// The watch-progress store and the stars store.

#include "pellix/host/core/progress_store.h"
#include "pellix/host/core/stars_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace pellix::host;
namespace json = pellix::json;

// Pins the exact stored text: doubles keep a decimal point (1.0), while `updatedAt` is a plain
// integer and may be negative.
TEST(ProgressText, WrittenForms) {
  EXPECT_EQ(json::write(Progress{}), R"({"entries":{},"devices":{}})");
  Progress p;
  p.devices["profile:0123456789abcdef"]["Films/a.mkv"] = Watched{"Films/a.mkv", 0.5, 61.25, 122.5, 1700000000};
  p.devices["0011223344556677"];  // a viewer whose positions all went
  p.entries["old.mkv"] = Watched{"old.mkv", 1.0, 0.0, 0.0, -1};
  const std::string text = json::write(p);
  EXPECT_TRUE(text.starts_with(R"({"entries":{"old.mkv":{"path":"old.mkv","fraction":1.0,"position":0.0,)"
                               R"("duration":0.0,"updatedAt":-1}},"devices":{)"))
      << text;
  // The two viewers are searched for separately, so the test does not depend on the order in which
  // they are written.
  EXPECT_NE(text.find(R"("profile:0123456789abcdef":{"Films/a.mkv":{"path":"Films/a.mkv","fraction":0.5,)"
                      R"("position":61.25,"duration":122.5,"updatedAt":1700000000}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("0011223344556677":{})"), std::string::npos);
  // Reading the text back must also keep the viewer with no positions, as an empty map.
  EXPECT_EQ(parse_progress(text).value(), p);
}

TEST(ProgressRead, AcceptedForms) {
  // Only `path`, `fraction` and `updatedAt` are needed here. The absent `entries`, `position` and
  // `duration` take empty or zero values, the unknown `x` is skipped, and the integer 1 is
  // accepted as a double.
  auto only_devices = parse_progress(R"({"devices":{"v":{"a":{"path":"a","fraction":1,"updatedAt":3,"x":"y"}}}})");
  ASSERT_TRUE(only_devices) << only_devices.error().message();
  EXPECT_TRUE(only_devices->entries.empty());
  const Watched& w = only_devices->devices.at("v").at("a");
  EXPECT_EQ(w, (Watched{"a", 1.0, 0.0, 0.0, 3}));
  // Writing fills in what was left out: `entries` appears, 1 becomes 1.0, and `x` is gone.
  EXPECT_EQ(json::write(*only_devices),
            R"({"entries":{},"devices":{"v":{"a":{"path":"a","fraction":1.0,"position":0.0,"duration":0.0,"updatedAt":3}}}})");

  // The later of two equal keys wins, at each level; a record's path is not compared with its key.
  auto twice = parse_progress(
      R"({"devices":{"v":{"a":["a",0.1,0,0,1]},"v":{"a":["a",0.2,0,0,1],"a":["other",0.3,0,0,2]}}}  )"
      "\n\n");
  ASSERT_TRUE(twice) << twice.error().message();
  ASSERT_EQ(twice->devices.size(), 1u);
  EXPECT_EQ(twice->devices.at("v").at("a"), (Watched{"other", 0.3, 0.0, 0.0, 2}));

  // Both an empty array and an empty object read as an empty store.
  EXPECT_EQ(parse_progress("[]").value(), Progress{});
  EXPECT_EQ(parse_progress("{}").value(), Progress{});
}

// Pins which inputs are refused and with what words. A field that may be left out, such as
// `position`, still may not be null. A repeated record field is an error, although a repeated map
// key is not. The array form needs its full length: four of five elements are refused, even though
// the object form could do without `position` and `duration`.
TEST(ProgressRead, RefusedForms) {
  // Wraps one record as the entry "a" of the viewer "v", so those cases differ in the record
  // alone.
  auto in_viewer = [](std::string_view watched) {
    return R"({"devices":{"v":{"a":)" + std::string(watched) + "}}}";
  };
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {in_viewer(R"({"path":"a","fraction":null,"updatedAt":1})"), "invalid type: null, expected f64"},
      {in_viewer(R"({"path":"a","fraction":"0.5","updatedAt":1})"), R"(invalid type: string "0.5", expected f64)"},
      {in_viewer(R"({"path":"a","fraction":0.5,"updatedAt":1.5})"), "invalid type: floating point `1.5`, expected i64"},
      {in_viewer(R"({"path":"a","fraction":0.5,"position":null,"updatedAt":1})"), "invalid type: null, expected f64"},
      {in_viewer(R"({"fraction":0.5,"updatedAt":1})"), "missing field `path`"},
      {in_viewer(R"({"path":"a","updatedAt":1})"), "missing field `fraction`"},
      {in_viewer(R"({"path":"a","fraction":0.5})"), "missing field `updatedAt`"},
      {in_viewer(R"({"path":"a","path":"a"})"), "duplicate field `path`"},
      {in_viewer(R"(["a"])"), "invalid length 1, expected struct Watched with 5 elements"},
      {in_viewer(R"(["a",0.5,1,2])"), "invalid length 4, expected struct Watched with 5 elements"},
      {in_viewer(R"(7)"), "invalid type: integer `7`, expected struct Watched"},
      {R"({"devices":{"v":null}})", "invalid type: null, expected a map"},
      {R"({"entries":null})", "invalid type: null, expected a map"},
      {R"({"entries":{},"entries":{}})", "duplicate field `entries`"},
      {R"("progress")", R"(invalid type: string "progress", expected struct Progress)"},
      {R"({"devices":{},})", "trailing comma"},
      {R"({} {})", "trailing characters"},
  };
  // The input is printed with a failure, since the loop would not otherwise show which case it
  // was.
  for (const auto& c : cases) {
    auto read = parse_progress(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.error) << c.text;
  }
}

// A non-finite value would be written as null, which the reader refuses: the next start would throw
// every viewer's progress away. The record makes it 0 when it is assigned.
TEST(ProgressText, NonFiniteValuesAreStoredAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers the three kinds of non-finite value, one in each double field, given at construction.
  Watched w{"a", std::nan(""), inf, -inf, 1};
  EXPECT_EQ(w, (Watched{"a", 0.0, 0.0, 0.0, 1}));
  // A later assignment to a single field must be caught as well, not just construction.
  w.fraction = inf;
  // Negative zero is finite, so it is kept with its sign. The comparison of values cannot show
  // this, because -0.0 equals 0.0; the expected text below does.
  w.position = -0.0;
  Progress p;
  p.entries["a"] = w;
  const std::string text = json::write(p);
  EXPECT_EQ(text, R"({"entries":{"a":{"path":"a","fraction":0.0,"position":-0.0,"duration":0.0,"updatedAt":1}},"devices":{}})");
  EXPECT_EQ(parse_progress(text).value(), p);
  // Arithmetic reads the plain value.
  w.fraction = 0.25;
  // 0.25 * 4 is 1.0, so the field works as an ordinary double in an expression.
  EXPECT_DOUBLE_EQ(w.fraction * 4, 1.0);
}

// Stars are a map from a key to a list of records, written with no outer wrapper. The quotes
// inside a name must come back unchanged after escaping.
TEST(StarsText, WrittenAndReadForms) {
  EXPECT_EQ(json::write(Stars{}), "{}");
  const Stars one{{"0123456789abcdef", {Star{"Films/a.mkv", "A", "film"}, Star{"b", "B \"2\"", "folder"}}}};
  const std::string text = json::write(one);
  EXPECT_EQ(text, R"({"0123456789abcdef":[{"path":"Films/a.mkv","name":"A","kind":"film"},)"
                  R"({"path":"b","name":"B \"2\"","kind":"folder"}]})");
  EXPECT_EQ(parse_stars(text).value(), one);

  // A key with an empty list is kept through both reading and writing; it is not the same as an
  // absent key.
  const Stars empty_list{{"p", {}}};
  EXPECT_EQ(parse_stars(R"({"p":[]})").value(), empty_list);
  EXPECT_EQ(json::write(empty_list), R"({"p":[]})");

  // The later "p" replaces the earlier list and does not add to it. The array form goes by
  // position (path, name, kind), while the object form takes its fields in any order and skips the
  // unknown `x`.
  EXPECT_EQ(parse_stars(R"({"p":[["a","b","c"]],"p":[{"kind":"k","name":"n","path":"q","x":1}]})").value(),
            (Stars{{"p", {Star{"q", "n", "k"}}}}));
}

// All three fields of a star are required and null does not stand in for a string. Unlike the
// progress store, the top level must be a map, so an empty array is refused.
TEST(StarsRead, RefusedForms) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"p":[{"path":"a","name":"b"}]})", "missing field `kind`"},
      {R"({"p":[["a","b"]]})", "invalid length 2, expected struct Star with 3 elements"},
      {R"({"p":null})", "invalid type: null, expected a sequence"},
      {R"({"p":[{"path":"a","name":"b","kind":null}]})", "invalid type: null, expected a string"},
      {R"({"p":[{"path":"a","path":"a"}]})", "duplicate field `path`"},
      {R"([])", "invalid type: sequence, expected a map"},
      {R"({"p":[]}x)", "trailing characters"},
  };
  // The whole message is compared, so a change of wording in the reader fails here too.
  for (const auto& c : cases) {
    auto read = parse_stars(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.error) << c.text;
  }
}

}  // namespace
