// Reads arbitrary bytes as a record with every member kind, as a plain map and as any value. Whatever
// reads must write, read back to the same value and write to the same bytes; a fault must carry a
// position inside the text; a typed reading that succeeds must also pass the plain well-formedness
// check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/json/codec.h"

namespace {

namespace json = pellix::json;

enum class Kind { Film, Series, Other };

}  // namespace

// A specialization of a template from another namespace cannot stand inside the unnamed one, so
// that namespace is closed before this and opened again after it.
template <>
struct pellix::json::EnumTexts<Kind> {
  static constexpr EnumText<Kind> texts[] = {{Kind::Film, "film"}, {Kind::Series, "series"}, {Kind::Other, "other"}};
};

namespace {

struct Leaf {
  std::string name;
  std::optional<std::uint32_t> width;
  double ratio = 0;
  static constexpr auto json_record() {
    using namespace pellix::json;
    // A flag that leaves a member out on writing is paired with `Defaulted` here and in
    // `Everything`, since the written text has to read back without that member.
    return record("Leaf", field("name", &Leaf::name), field("width", &Leaf::width, OmitAbsent | Defaulted),
                  field("ratio", &Leaf::ratio, Defaulted));
  }
  bool operator==(const Leaf&) const = default;
};

struct Everything {
  std::string text;
  bool flag = true;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::optional<std::string> maybe;
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<std::int64_t>> groups;
  Kind kind = Kind::Film;
  std::optional<Leaf> nested;
  std::vector<std::vector<double>> grid;
  bool hidden = false;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Everything", field("text", &Everything::text), field("flag", &Everything::flag, Defaulted),
                  field("u8", &Everything::u8, Defaulted), field("u16", &Everything::u16, Defaulted),
                  field("u32", &Everything::u32, Defaulted), field("u64", &Everything::u64, Defaulted),
                  field("i32", &Everything::i32, Defaulted), field("i64", &Everything::i64, Defaulted),
                  field("f64", &Everything::f64, Defaulted), field("maybe", &Everything::maybe, OmitAbsent | Defaulted),
                  field("leaves", &Everything::leaves, OmitEmpty | Defaulted),
                  field("groups", &Everything::groups, Defaulted), field("kind", &Everything::kind, Defaulted),
                  field("nested", &Everything::nested, Defaulted), field("grid", &Everything::grid, Defaulted),
                  field("hidden", &Everything::hidden, Defaulted | ReadOnly));
  }
  // Written by hand, so a new member must be added here too; until then only the text comparison
  // in `round_trip` covers it.
  bool operator==(const Everything& other) const {
    // `hidden` is never written, so it cannot survive a round trip; doubles compare by bits (-0.0).
    auto same_bits = [](double a, double b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; };
    // Only `f64` is compared by bits. The doubles inside `leaves`, `nested` and `grid` go through
    // ordinary ==, where 0.0 equals -0.0.
    return text == other.text && flag == other.flag && u8 == other.u8 && u16 == other.u16 && u32 == other.u32 &&
           u64 == other.u64 && i32 == other.i32 && i64 == other.i64 && same_bits(f64, other.f64) &&
           maybe == other.maybe && leaves == other.leaves && groups == other.groups && kind == other.kind &&
           nested == other.nested && grid == other.grid;
  }
};

// Aborts instead of using assert, so a broken rule stops the fuzzer in builds with NDEBUG as well.
void check(bool condition) {
  if (!condition) std::abort();
}

void check_position(const json::Reader& reader, std::string_view text) {
  const json::Error& e = reader.error();
  check(!e.text.empty() && e.line >= 1);
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size() && line < e.line; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  // Fails when the text has too few newlines to reach the reported line.
  check(line == e.line);
  const std::size_t end = text.find('\n', start);
  check(e.column <= (end == std::string_view::npos ? text.size() : end) - start);
}

template <class T>
bool read_whole(std::string_view text, T& out, json::Reader& reader) {
  // `finish` runs only after the value has been read. The caller owns the reader, so it can still
  // examine the error afterwards.
  return json::read_value(reader, out) && reader.finish();
}

template <class T>
std::string write_text(const T& value, json::Layout layout) {
  json::Writer writer(layout);
  check(json::write_value(writer, value));
  return writer.take();
}

bool well_formed(std::string_view text) {
  json::Reader reader(text);
  const bool ok = reader.skip_value() && reader.finish();
  if (!ok) check_position(reader, text);
  return ok;
}

template <class T>
void round_trip(std::string_view text) {
  json::Reader reader(text);
  T value{};
  // Refusing the input is an ordinary outcome for arbitrary bytes; only the reported position is
  // then checked.
  if (!read_whole(text, value, reader)) {
    check_position(reader, text);
    return;
  }
  check(well_formed(text));
  const std::string compact = write_text(value, json::Layout::Compact);
  const std::string indented = write_text(value, json::Layout::Indented);
  check(well_formed(compact) && well_formed(indented));
  // Both layouts must give the same value, so what is read from the indented text is also written
  // compactly and compared with `compact`.
  for (const std::string* again : {&compact, &indented}) {
    json::Reader second(*again);
    T back{};
    check(read_whole(*again, back, second));
    check(write_text(back, json::Layout::Compact) == compact);
    // A type without == is held to the byte comparison above alone.
    if constexpr (requires { back == value; }) check(back == value);
  }
}

}  // namespace

// The bytes have no terminator, so the view carries their length. Each reading below starts a
// reader of its own, and a refusal by one does not keep the others from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<Everything>(text);
  round_trip<std::map<std::string, Leaf>>(text);
  round_trip<std::vector<std::optional<std::string>>>(text);
  // `round_trip` makes this check only for text its type accepts; here it also covers text that
  // every typed reading refused. The result is not needed, as a bad position aborts inside.
  well_formed(text);
  return 0;
}
