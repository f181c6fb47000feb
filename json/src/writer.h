#pragma once
// The JSON text writer under the typed codecs (codec.h): the compact form (no whitespace at all) and
// the indented form (two blanks per level, "key": value, LF between lines, no final line break). Both
// write values the same way; only the whitespace between tokens differs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::json {

enum class Layout : std::uint8_t { Compact, Indented };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // The shortest round-trip form (100.0, 1e+16, 1e-6, -0.0); null when not finite.
  void number(double value);
  // Escapes only what JSON requires: quote, backslash and characters below U+0020.
  void string(std::string_view text);

  void begin_object();
  // Writes the separator, the key and the colon; the value follows.
  void key(std::string_view name);
  void end_object();

  void begin_array();
  // Writes the separator before each element; the element follows.
  void element();
  void end_array();

  // A codec that cannot write its value says why; the whole writing then fails with this text.
  void fail(std::string text);
  bool failed() const { return failed_; }
  const std::string& error_text() const { return error_; }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void newline_and_indent();

  std::string out_;
  Layout layout_;
  unsigned depth_ = 0;
  bool first_ = true;  // no entry yet in the innermost open array or object
  bool failed_ = false;
  std::string error_;
};

// The text as one JSON string literal, escaped as Writer::string escapes it.
std::string quoted(std::string_view text);
// The length of that literal without its two quotes, counted without writing it.
std::size_t escaped_size(std::string_view text);

// Stops the program over an enumeration value that its texts do not list: only a cast can make one,
// and what would be written in its place no reader takes back.
[[noreturn]] void unlisted_enum_value(long long value);

}  // namespace pellix::json
