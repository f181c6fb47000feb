/*
 * Parses JSON in one forward pass: a single cursor, p_, moves through the caller's text, and typed
 * reads, container steps and the skipper share the same number and string parsers. Containers
 * follow a fixed order: open, then next_element or next_key with colon before each value, then the
 * matching end call, which gives the depth level back. Faults end in syntax(), which keeps the
 * first one with its line and column, so callers simply pass false upward. Strings without escapes
 * are views into the input, while escaped ones are built in scratch_, which later strings reuse.
 */
#include "pellix/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "pellix/json/utf8.h"

namespace pellix::json {

namespace {

// Fault texts for malformed input. The end-of-input texts differ by what was being read when the
// text ran out.
constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* eof_list = "EOF while parsing a list";
constexpr const char* eof_object = "EOF while parsing an object";
constexpr const char* eof_string = "EOF while parsing a string";
constexpr const char* expected_colon = "expected `:`";
constexpr const char* expected_list_end = "expected `,` or `]`";
constexpr const char* expected_object_end = "expected `,` or `}`";
constexpr const char* expected_ident = "expected ident";
constexpr const char* expected_value = "expected value";
constexpr const char* invalid_escape = "invalid escape";
constexpr const char* invalid_number = "invalid number";
constexpr const char* out_of_range = "number out of range";
constexpr const char* invalid_unicode = "invalid unicode code point";
constexpr const char* control_text = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* key_not_string = "key must be a string";
constexpr const char* lone_surrogate = "lone leading surrogate in hex escape";
constexpr const char* trailing_comma = "trailing comma";
constexpr const char* trailing_characters = "trailing characters";
constexpr const char* unexpected_end_of_hex = "unexpected end of hex escape";
constexpr const char* recursion_text = "recursion limit exceeded";

// A plain range test is also right for negative char values, which std::isdigit does not accept.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// These four are the only whitespace JSON allows; a form feed, for one, is not skipped.
bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Bytes that end the quick run through a string: quote, backslash, control characters and every
// byte of a multi-byte character (which needs checking).
bool stops_string(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Whether any of 8 bytes stops the quick run.
bool word_stops_string(std::uint64_t w) {
  // Tests 8 bytes at once. Subtracting 1 from a zero byte sets its high bit, and XOR with a
  // repeated character turns matching bytes into zero. A borrow can mark a wrong byte only above
  // one that truly matched, so the yes-or-no answer stays exact, though the position would not.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t quote = has_zero(w ^ (ones * '"'));
  const std::uint64_t backslash = has_zero(w ^ (ones * '\\'));
  // Bytes below 0x20 wrap when 0x20 is taken away: 0x1F becomes 0xFF, with its high bit set, while
  // 0x20 becomes 0 and passes.
  const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  return ((quote | backslash | control) | (w & highs)) != 0;
}

// Gives -1 for a character that is not a hex digit; either letter case is accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A found text as a fault describes it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted_found(std::string_view text) {
  std::string out = "string \"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", p[1]);  // C1 controls
      ++p;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++p;
  }
  out.push_back('"');
  return out;
}

// Wording for a number in a type fault; doubles leave the switch and are formatted below it.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::Negative:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::Double:
      break;
  }
  char buffer[32];
  const std::size_t length = format_double(n.d, buffer);
  return fmt::format("floating point `{}`", std::string_view(buffer, length));
}

}  // namespace

std::string Error::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

// One name gives `a`, two give `a` or `b`, and three give: one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Only pointers are kept, so the text must outlive the reader and the views it hands out.
Reader::Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

void Reader::skip_whitespace() {
  while (p_ < end_ && is_whitespace(*p_)) ++p_;
}

// Records a fault at the given place and returns false so callers can return the call itself. Only
// the first fault counts; later ones raised while unwinding leave it alone.
bool Reader::syntax(const char* text, const char* at) {
  if (failed_) return false;
  failed_ = true;
  const std::string_view before(begin_, static_cast<std::size_t>(at - begin_));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  error_.text = text;
  error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  error_.column = before.size() - line_start;
  return false;
}

bool Reader::fail(std::string text) {
  if (failed_) return false;
  // Lets syntax() work out the position with an empty text, then puts the built message in its
  // place.
  syntax("", p_);
  error_.text = std::move(text);
  return false;
}

bool Reader::fail_at_closer(std::string text, char closer) {
  // A record reader always goes on to its closing bracket, so the fault stands past it.
  skip_whitespace();
  // For {} with a required key missing, the cursor steps past the brace and the fault is at column
  // 2. If something else stands here, such as the colon after a duplicate key, the cursor stays
  // before it.
  if (p_ < end_ && *p_ == closer) ++p_;
  return fail(std::move(text));
}

bool Reader::fail_missing_field(std::string_view key) {
  return fail_at_closer(fmt::format("missing field `{}`", key), '}');
}

bool Reader::fail_duplicate_field(std::string_view key) {
  return fail_at_closer(fmt::format("duplicate field `{}`", key), '}');
}

// The position is the index of the first member without an element, which equals the number of
// elements read.
bool Reader::fail_invalid_length(std::size_t position, std::string_view record_name, std::size_t members) {
  return fail_at_closer(fmt::format("invalid length {}, expected struct {} with {} element{}", position, record_name,
                                    members, members == 1 ? "" : "s"),
                        ']');
}

// Skips whitespace but does not take the value's first byte, so the caller can choose a parser by
// it.
bool Reader::peek_value(char& next) {
  skip_whitespace();
  if (p_ == end_) return syntax_peek(eof_value);
  next = *p_;
  return true;
}

// The caller has already taken the first letter, so rest holds only the remaining ones. A wrong
// byte is taken before the fault is raised.
bool Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return syntax_here(eof_value);
    if (*p_++ != *rest) return syntax_here(expected_ident);
  }
  return true;
}

// Classes and converts one number; `p_` stands at its "-" or first digit.
bool Reader::parse_number(Number& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return syntax_here(eof_value);
  const char first = *p_++;
  std::uint64_t significand = 0;
  bool integer_overflow = false;
  // A leading zero must stand alone before any point or exponent: 0 and 0.5 pass, 01 fails.
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return syntax_peek(invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (p_ < end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (!integer_overflow) {
        // Checks before multiplying, so the sum cannot wrap. With 1844674407370955161 so far, a
        // next digit of 5 gives exactly the 64-bit maximum, while 6 sets the overflow flag. The
        // remaining digits are still scanned to find the end of the number.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          integer_overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++p_;
    }
  } else {
    return syntax_here(invalid_number);
  }

  // An integer too large for 64 bits is kept as a double rather than refused here.
  bool is_double = integer_overflow;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return syntax_peek(eof_value);
    if (!is_digit(*p_)) return syntax_peek(invalid_number);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_double = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return syntax_here(eof_value);
    if (!is_digit(*p_++)) return syntax_here(invalid_number);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_double = true;
  }

  if (!is_double) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
      return true;
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    // Zero is left out because an integer cannot hold the sign of -0; it goes on to the double
    // below.
    if (significand != 0 && significand <= min_magnitude) {
      out.kind = Number::Kind::Negative;
      // The magnitude 2^63 does not fit a signed 64-bit integer, so it cannot be cast and negated
      // like the others.
      out.i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(significand);
      return true;
    }
    out.kind = Number::Kind::Double;
    out.d = -static_cast<double>(significand);  // -0, or beyond the signed range: the nearest double
    return true;
  }

  double value = 0;
  // The syntax is already checked and start still includes the minus sign, so the whole number is
  // converted from its original text, including digits dropped from an overflowing significand.
  const auto result = std::from_chars(start, p_, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Either beyond the largest double or below the smallest: tell them apart by the decimal
    // exponent of the first significant digit.
    const char* q = start + (negative ? 1 : 0);
    // Starting at -1 makes the count come out as the power of ten of the first nonzero digit: 123
    // gives 2, and 0.001 gives -3.
    long long exponent10 = -1;
    bool seen_point = false;
    bool found = false;
    for (; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        seen_point = true;
        continue;
      }
      if (!found && *q != '0') {
        found = true;
        if (seen_point) break;
      }
      if (found && !seen_point) ++exponent10;
      if (!found && seen_point) --exponent10;
    }
    while (q < p_ && *q != 'e' && *q != 'E') ++q;
    long long explicit_exponent = 0;
    if (q < p_) {
      ++q;
      bool exponent_negative = false;
      if (*q == '+' || *q == '-') exponent_negative = *q++ == '-';
      // The cap keeps a very long exponent from overflowing while staying far beyond the range of
      // a double.
      for (; q < p_; ++q) explicit_exponent = std::min(explicit_exponent * 10 + (*q - '0'), 1LL << 40);
      if (exponent_negative) explicit_exponent = -explicit_exponent;
    }
    // 123e400 sums to 402 and is refused as too large. 0.001e-400 sums to -403 and is accepted as
    // zero, with its sign kept.
    if (exponent10 + explicit_exponent > 0) return syntax_here(out_of_range);
    value = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::Double;
  out.d = value;
  return true;
}

bool Reader::parse_hex4(std::uint16_t& out) {
  // With fewer than four bytes left the cursor goes to the end, so the fault is reported there,
  // even if one of those bytes is not a hex digit.
  if (end_ - p_ < 4) {
    p_ = end_;
    return syntax_here(eof_string);
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(*p_++);
    if (digit < 0) return syntax_here(invalid_escape);
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  out = value;
  return true;
}

// Decodes one escape into scratch space; `p_` stands past the backslash.
bool Reader::parse_escape() {
  if (p_ == end_) return syntax_here(eof_string);
  const char c = *p_++;
  switch (c) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': break;
    default: return syntax_here(invalid_escape);
  }
  std::uint16_t high = 0;
  if (!parse_hex4(high)) return false;
  // A low surrogate cannot come first; it is valid only as the second half of a pair.
  if (high >= 0xDC00 && high <= 0xDFFF) return syntax_here(lone_surrogate);
  if (high < 0xD800 || high > 0xDBFF) {
    append_utf8(scratch_, high);
    return true;
  }
  if (p_ == end_) return syntax_here(eof_string);
  if (*p_++ != '\\') return syntax_here(unexpected_end_of_hex);
  if (p_ == end_) return syntax_here(eof_string);
  if (*p_++ != 'u') return syntax_here(unexpected_end_of_hex);
  std::uint16_t low = 0;
  if (!parse_hex4(low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return syntax_here(lone_surrogate);
  append_utf8(scratch_, 0x10000 + ((static_cast<std::uint32_t>(high - 0xD800) << 10) | (low - 0xDC00u)));
  return true;
}

// A string whose opening quote was taken. The text must be valid UTF-8; a fault there is reported
// once the string has ended, as that is where it is known to be one.
bool Reader::parse_string(std::string_view& out) {
  // run marks the start of plain bytes not yet copied to scratch_. Without an escape, nothing is
  // copied and the result is a view of the input.
  const char* run = p_;
  bool escaped = false;
  bool invalid_utf8 = false;
  for (;;) {
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      // memcpy reads the 8 bytes without needing p_ to be aligned. A word holding a stopping byte
      // is left for the byte loop, which finds the exact place.
      std::memcpy(&word, p_, 8);
      if (word_stops_string(word)) break;
      p_ += 8;
    }
    while (p_ < end_ && !stops_string(static_cast<unsigned char>(*p_))) ++p_;
    if (p_ == end_) return syntax_here(eof_string);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        scratch_.append(run, p_);
        // This view is good only until another string with an escape clears scratch_, so a caller
        // that needs the text longer must copy it.
        out = scratch_;
      } else {
        out = std::string_view(run, static_cast<std::size_t>(p_ - run));
      }
      ++p_;
      if (invalid_utf8) return syntax_here(invalid_unicode);
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        // Cleared at the first escape only; later escapes in the same string add to what is there.
        // For ab\ncd it receives ab, the newline, and then cd at the closing quote.
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, p_);
      ++p_;
      if (!parse_escape()) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return syntax_here(control_text);
    }
    const Utf8Char character = next_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    // Scanning goes on after a bad sequence, so an unclosed string or a bad escape further on is
    // reported instead.
    if (!character.valid) invalid_utf8 = true;
    p_ += character.length;
  }
}

// Each round reads one scalar or opening bracket, closes the containers that end after it, and
// takes the comma or key leading to the next value. In [1,[]] the outer bracket is pushed before
// 1, popped after it, pushed again at the comma, and popped once the inner list closes.
bool Reader::skip_value() {
  // The open brackets live in skip_stack_, so depth costs memory, not stack.
  const std::size_t base = skip_stack_.size();
  for (;;) {
    skip_whitespace();
    if (p_ == end_) return syntax_peek(eof_value);
    char opened = 0;
    switch (*p_) {
      case 'n': ++p_; if (!parse_ident("ull")) return false; break;
      case 't': ++p_; if (!parse_ident("rue")) return false; break;
      case 'f': ++p_; if (!parse_ident("alse")) return false; break;
      // A value read over is held to what a member is: numbers in range, strings valid UTF-8 without
      // lone surrogates, each fault with the text and position a member's would have.
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number ignored;
        if (!parse_number(ignored)) return false;
        break;
      }
      case '"': {
        ++p_;
        std::string_view ignored;
        if (!parse_string(ignored)) return false;
        break;
      }
      case '[': case '{': opened = *p_++; break;
      default: return syntax_peek(expected_value);
    }

    // frame is the container being worked on, held off the stack meanwhile. accept_comma is false
    // just after an opening bracket, as no comma may come before a first entry.
    char frame = 0;
    bool accept_comma = false;
    if (opened) {
      frame = opened;
    } else {
      // Back at the starting depth, the scalar was the whole value.
      if (skip_stack_.size() == base) return true;
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    }

    // Close every bracket that ends here; stop at a comma or at the first entry of a new container.
    for (;;) {
      skip_whitespace();
      if (p_ == end_) return syntax_peek(frame == '[' ? eof_list : eof_object);
      const char c = *p_;
      if (c == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++p_;
        if (skip_stack_.size() == base) return true;
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      // After a value only a comma or the matching bracket may follow; in a newly opened container
      // anything else is taken as its first entry.
      if (accept_comma) return syntax_peek(frame == '[' ? expected_list_end : expected_object_end);
      break;
    }

    // The key and colon are taken here, so each round of the outer loop begins at a value.
    if (frame == '{') {
      skip_whitespace();
      if (p_ == end_) return syntax_peek(eof_object);
      if (*p_ != '"') return syntax_peek(key_not_string);
      ++p_;
      std::string_view key;
      if (!parse_string(key)) return false;
      skip_whitespace();
      if (p_ == end_) return syntax_peek(eof_object);
      if (*p_ != ':') return syntax_peek(expected_colon);
      ++p_;
    }
    skip_stack_.push_back(frame);
  }
}

// Gives the value's exact source text, escapes undecoded and without surrounding whitespace. The
// view points into the input, not scratch_.
bool Reader::read_raw(std::string_view& out) {
  skip_whitespace();
  const char* start = p_;
  if (!skip_value()) return false;
  out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Reader::open() {
  // The level is taken before the check, so the bracket that brings the count to 0 is refused.
  // This also keeps the index into first_ below max_depth.
  if (--remaining_depth_ == 0) return syntax_peek(recursion_text);
  first_[max_depth - remaining_depth_] = true;
  ++p_;
  return true;
}

// Returns 1 with the cursor at an element, 0 at the closing bracket, and -1 on a fault. The
// bracket is left for end_array to take.
int Reader::next_element() {
  skip_whitespace();
  if (p_ == end_) return syntax_peek(eof_list) ? 1 : -1;
  // Each depth has its own flag, so a nested container does not disturb whether its parent expects
  // a comma.
  bool& first = first_[max_depth - remaining_depth_];
  char c = *p_;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return syntax_peek(expected_list_end) ? 1 : -1;
  ++p_;
  skip_whitespace();
  if (p_ == end_) return syntax_peek(eof_value) ? 1 : -1;
  if (*p_ == ']') return syntax_peek(trailing_comma) ? 1 : -1;
  return 1;
}

// Also catches elements beyond a record's last member: the record reader stops asking after that
// member, so a comma found here means extra content or a trailing comma.
bool Reader::end_array() {
  ++remaining_depth_;
  skip_whitespace();
  if (p_ == end_) return syntax_peek(eof_list);
  const char c = *p_;
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    skip_whitespace();
    if (p_ < end_ && *p_ == ']') return syntax_peek(trailing_comma);
    return syntax_peek(trailing_characters);
  }
  return syntax_peek(trailing_characters);
}

// Returns like next_element, but on 1 the key is already taken and the cursor is before the colon.
// The key may lie in scratch_, so use or copy it before reading the value.
int Reader::next_key(std::string_view& key) {
  skip_whitespace();
  if (p_ == end_) return syntax_peek(eof_object) ? 1 : -1;
  bool& first = first_[max_depth - remaining_depth_];
  char c = *p_;
  if (c == '}') return 0;
  if (first) {
    first = false;
  } else {
    if (c != ',') return syntax_peek(expected_object_end) ? 1 : -1;
    ++p_;
    skip_whitespace();
    if (p_ == end_) return syntax_peek(eof_value) ? 1 : -1;
    c = *p_;
  }
  if (c == '"') {
    ++p_;
    return parse_string(key) ? 1 : -1;
  }
  // Reached only after a comma, since a closing brace without one has already returned 0.
  if (c == '}') return syntax_peek(trailing_comma) ? 1 : -1;
  return syntax_peek(key_not_string) ? 1 : -1;
}

bool Reader::colon() {
  skip_whitespace();
  if (p_ == end_) return syntax_peek(eof_object);
  if (*p_ != ':') return syntax_peek(expected_colon);
  ++p_;
  return true;
}

bool Reader::end_object() {
  // Gives back the level that open() took; leaving this out would make sibling objects use up the
  // depth limit.
  ++remaining_depth_;
  skip_whitespace();
  if (p_ == end_) return syntax_peek(eof_object);
  const char c = *p_;
  if (c == '}') {
    ++p_;
    return true;
  }
  if (c == ',') return syntax_peek(trailing_comma);
  return syntax_peek(trailing_characters);
}

// Opens the list only if a bracket stands next; expected is the wording used in the fault for any
// other value.
bool Reader::begin_array(std::string_view expected) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '[') return fail_invalid_type(expected);
  return open();
}

bool Reader::begin_object(std::string_view expected) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '{') return fail_invalid_type(expected);
  return open();
}

// Call this after the top value; without it, text left behind a complete value would go unnoticed.
bool Reader::finish() {
  skip_whitespace();
  if (p_ != end_) return syntax_peek(trailing_characters);
  return true;
}

// Reads the scalar that stands next (or looks at the bracket) to say what was found.
bool Reader::describe_next(std::string& found) {
  skip_whitespace();
  const char c = p_ < end_ ? *p_ : '\0';
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "null";
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      return true;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(n)) return false;
      found = describe_number(n);
      return true;
    }
    case '"': {
      ++p_;
      std::string_view text;
      if (!parse_string(text)) return false;
      found = quoted_found(text);
      return true;
    }
    case '[':
      found = "sequence";
      return true;
    case '{':
      found = "map";
      return true;
    default:
      return syntax_peek(expected_value);
  }
}

bool Reader::fail_invalid_type(std::string_view expected) {
  // Stops before any more input is read when a fault is already recorded.
  if (failed_) return false;
  std::string found;
  if (!describe_next(found)) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::read_bool(bool& out) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c == 't') {
    ++p_;
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++p_;
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

// For u8, 300 and -1 are invalid values, while 1.0 is an invalid type even though it is whole. So
// are -0 and integers beyond 64 bits, because parse_number makes them doubles.
bool Reader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
      out = n.u;
      return true;
    case Number::Kind::Negative:
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
    case Number::Kind::Double:
      break;
  }
  return fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

bool Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // The cast needs max to be zero or more. For i8, 128 fails here and -129 fails against min
      // below, while -128 passes.
      if (n.u > static_cast<std::uint64_t>(max)) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::Negative:
      if (n.i < min) return fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
      out = n.i;
      return true;
    case Number::Kind::Double:
      break;
  }
  return fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

// Integers are accepted too and become the nearest double, so those above 2^53 may lose their last
// digits.
bool Reader::read_double(double& out) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '-' && !is_digit(c)) return fail_invalid_type("f64");
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Negative: out = static_cast<double>(n.i); break;
    case Number::Kind::Double: out = n.d; break;
  }
  return true;
}

// Avoids a copy, but the view has the lifetime described in parse_string; read_string copies the
// text instead.
bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '"') return fail_invalid_type(expected);
  ++p_;
  return parse_string(out);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view text;
  if (!read_string_view(text, expected)) return false;
  out.assign(text);
  return true;
}

// Takes null if it is next and otherwise leaves the value for the following read. End of input is
// no fault here, so that read reports it.
bool Reader::read_null(bool& is_null) {
  skip_whitespace();
  is_null = false;
  if (p_ < end_ && *p_ == 'n') {
    ++p_;
    if (!parse_ident("ull")) return false;
    is_null = true;
  }
  return true;
}

bool Reader::read_variant(std::span<const std::string_view> texts, std::size_t& index) {
  // Must run before another string is parsed, as text may lie in scratch_. The index is the place
  // in texts, which the caller maps to its own value.
  auto identify = [&](std::string_view text) {
    const auto found = std::find(texts.begin(), texts.end(), text);
    if (found == texts.end()) return fail(fmt::format("unknown variant `{}`, expected {}", text, one_of(texts)));
    index = static_cast<std::size_t>(found - texts.begin());
    return true;
  };
  char c = 0;
  if (!peek_value(c)) return false;
  if (c == '"') {
    ++p_;
    std::string_view text;
    return parse_string(text) && identify(text);
  }
  // Two forms are accepted: the bare name, as in "film", and an object with the name as its only
  // key and null as its value, as in {"film":null}.
  if (c != '{') return syntax_peek(expected_value);
  if (!open()) return false;
  std::string_view text;
  if (!read_string_view(text, "variant identifier") || !identify(text) || !colon()) return false;
  if (!peek_value(c)) return false;
  if (c != 'n') return fail_invalid_type("unit");
  ++p_;
  if (!parse_ident("ull")) return false;
  // Gives back the level taken by open(), since this path checks the closing brace itself rather
  // than calling end_object.
  ++remaining_depth_;
  skip_whitespace();
  if (p_ == end_) return syntax_here(eof_object);
  if (*p_ != '}') return syntax_here(expected_value);
  ++p_;
  return true;
}

}  // namespace pellix::json
