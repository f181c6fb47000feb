#pragma once
// The one-pass JSON reader underneath the typed codecs (codec.h). It reads straight from the text,
// builds no document, and keeps the first fault with its position. Every call returns false once a
// fault is recorded; the caller stops and returns false too, so no part of a value survives it.
//
// Positions: lines count from 1 and end at a line feed; columns count bytes. A syntax fault's column
// includes the byte at which it was found (at the end of the text: the length of the last line); a
// member fault ("invalid type", "missing field", ...) counts the bytes read so far on its line.
//
// This header and its sources keep away from <expected> so that the fuzz target builds with clang.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pellix::json {

// A reader or writer fault. `line` is 0 for faults without a position (the writer's).
struct Error {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  // The complete text: "{text} at line {line} column {column}", or the bare text without a position.
  std::string message() const;
};

// The three classes of JSON numbers, decided before a number is matched against a member.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Double };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative (always below 0)
  double d = 0;         // Double
};

class Reader {
 public:
  // Only values that are read into members count against this; skipped values do not.
  static constexpr int max_depth = 128;

  explicit Reader(std::string_view text);

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

  // Skips whitespace and looks at the next byte without taking it. At the end of the text it fails
  // with "EOF while parsing a value".
  bool peek_value(char& next);

  // Scalars. Each skips whitespace, reads one value of its kind and refuses anything else with
  // "invalid type: {found}, expected {expected}".
  bool read_bool(bool& out);
  // An integer from 0 to `max`; a negative one or one above `max` gives "invalid value".
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  // An integer from `min` to `max`.
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out);
  // Any number; integers become the nearest double.
  bool read_double(double& out);
  bool read_string(std::string& out, std::string_view expected = "a string");
  // The decoded text, pointing into the input or into scratch space; valid until the next read.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  // Takes a null and sets `is_null`; anything else is left for the caller to read.
  bool read_null(bool& is_null);
  // An enumeration by variant name: the text itself, or an object whose one key is the text and whose
  // value is null. Sets `index` to the position of the text in `texts`.
  bool read_variant(std::span<const std::string_view> texts, std::size_t& index);

  // Reads over one well-formed value of any kind and depth, without recursion and without counting
  // it against the nesting limit. Its strings and numbers are held to what a member's are.
  bool skip_value();
  // Reads over one value as skip_value does and gives its text as it stands in the input (without
  // the whitespace before it), for a caller that reads it later.
  bool read_raw(std::string_view& out);

  // Arrays and objects. `open` takes the "[" or "{" that `peek_value` saw, and one nesting level.
  bool open();
  // 1 when an element follows, 0 at the closing bracket (left for end_array), -1 on a fault.
  int next_element();
  // After the last element: the closing bracket, or "trailing characters" / "trailing comma".
  bool end_array();
  // 1 with the decoded key when an entry follows (its colon left for `colon`), 0 at the closing
  // brace, -1 on a fault. The key is valid until the next read.
  int next_key(std::string_view& key);
  bool colon();
  bool end_object();
  // The usual openings: the bracket, or "invalid type: {found}, expected {expected}".
  bool begin_array(std::string_view expected);
  bool begin_object(std::string_view expected);

  // After the top-level value: only whitespace may follow.
  bool finish();

  // Faults raised by codecs. `fail_invalid_type` describes (and reads over) the value that stands
  // next; `fail` takes a text of its own, positioned at the bytes read so far.
  bool fail_invalid_type(std::string_view expected);
  bool fail(std::string text);
  // Record faults, positioned as a record reader leaves them: past the record's closing bracket when
  // it stands next.
  bool fail_missing_field(std::string_view key);
  bool fail_duplicate_field(std::string_view key);
  bool fail_invalid_length(std::size_t position, std::string_view record_name, std::size_t members);

 private:
  void skip_whitespace();
  bool syntax(const char* text, const char* at);
  bool syntax_here(const char* text) { return syntax(text, p_); }
  bool syntax_peek(const char* text) { return syntax(text, p_ < end_ ? p_ + 1 : end_); }
  bool fail_at_closer(std::string text, char closer);
  bool parse_ident(const char* rest);
  bool parse_number(Number& out);
  bool parse_string(std::string_view& out);
  bool parse_escape();
  bool parse_hex4(std::uint16_t& out);
  bool describe_next(std::string& found);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = max_depth;
  // Whether the array or object open at each level has not yet had an element.
  bool first_[max_depth + 1] = {};
  std::string scratch_;
  std::string skip_stack_;
  bool failed_ = false;
  Error error_;
};

// The writer's double form (also used to describe a found double): shortest round-trip digits,
// plain notation for decimal exponents -5 to 15 ("100.0", "0.00001"), else "1e+16", "1.5e-7".
// Non-finite values give "null". Returns the number of bytes written into `buffer` (at most 32).
std::size_t format_double(double value, char* buffer);

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace pellix::json
