/*
 * Appends JSON tokens to one growing string and leaves their order to the caller: key before a
 * value in an object, element before one in an array, and an end for each begin. These calls share
 * the depth and one "no entry yet" flag, which decide commas and indentation. Strings are escaped
 * with a table and a scan by words; doubles go through format_double. A failure is only recorded,
 * so the caller has to ask for it.
 */
#include "pellix/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pellix/json/reader.h"

namespace pellix::json {

namespace {

// 0: written as it is; 1: a two-character escape; 2: \u00XX.
constexpr auto escape_class = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 2;
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) table[c] = 1;
  return table;
}();

// Where the first byte from `p` on that must be escaped may be, skipping eight plain bytes at a time
// (texts are mostly plain, and stores write megabytes of them): whether any of a word's bytes is below
// 0x20, a quote or a backslash is exact, though not which one.
const char* skip_plain(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  // Taking n from a byte below n borrows and sets its top bit; ~word drops bytes that had the bit
  // already. The XOR turns a quote or backslash into zero, the one value below 1. A borrow can run
  // into a neighbouring byte, so callers test the byte they land on.
  const auto has_below = [&](std::uint64_t word, std::uint64_t n) { return (word - ones * n) & ~word & highs; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (has_below(word, 0x20) | has_below(word ^ (ones * '"'), 1) | has_below(word ^ (ones * '\\'), 1)) break;
  }
  return p;
}

char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return static_cast<char>(c);  // quote and backslash stand for themselves
  }
}

}  // namespace

// Writes at most 24 characters and no terminating zero.
std::size_t format_double(double value, char* buffer) {
  if (!std::isfinite(value)) {
    std::memcpy(buffer, "null", 4);
    return 4;
  }
  char* out = buffer;
  // The sign bit, because value < 0 is false for -0.0, which is to keep its minus.
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return static_cast<std::size_t>(out - buffer) + 3;
  }
  // The shortest digits, from the scientific form "d.ddde±xx".
  char sci[32];
  const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char digits[20];
  int n = 0;
  const char* q = sci;
  for (; q < result.ptr && *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exponent = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), result.ptr, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      // 0.05 has digits "5" and exponent -2: one zero, then the 5.
      for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
      std::memcpy(out, digits, static_cast<std::size_t>(n));
      out += n;
    } else if (exponent < n - 1) {
      // 12.5 has digits "125" and exponent 1: two digits before the point, one after.
      std::memcpy(out, digits, static_cast<std::size_t>(exponent + 1));
      out += exponent + 1;
      *out++ = '.';
      std::memcpy(out, digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
      out += n - exponent - 1;
    } else {
      std::memcpy(out, digits, static_cast<std::size_t>(n));
      out += n;
      // 100 has digits "1" and exponent 2: two zeros are added, then ".0".
      for (int i = 0; i < exponent - n + 1; ++i) *out++ = '0';
      *out++ = '.';
      *out++ = '0';
    }
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    // Writing the exponent afresh drops the padding of to_chars: "1e-06" becomes "1e-6".
    out = std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<std::size_t>(out - buffer);
}

// Just under 128 bytes: doubling from here keeps a 16 to 32 MiB text (the collections store near its
// limits) below the allocator's 32 MiB mmap ceiling, so repeated saves reuse heap memory instead of
// faulting in fresh pages every time.
Writer::Writer(Layout layout) : layout_(layout) { out_.reserve(120); }

void Writer::null() { out_ += "null"; }

void Writer::boolean(bool value) { out_ += value ? "true" : "false"; }

void Writer::unsigned_integer(std::uint64_t value) {
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::signed_integer(std::int64_t value) {
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::number(double value) {
  char buffer[32];
  out_.append(buffer, format_double(value, buffer));
}

void Writer::string(std::string_view text) {
  out_.push_back('"');
  const char* run = text.data();
  const char* end = run + text.size();
  // run starts what is not copied yet. skip_plain may stop short of the byte to escape, so plain
  // bytes met here are stepped over and stay in the run.
  for (const char* p = skip_plain(run, end); p < end; p = skip_plain(p + 1, end)) {
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t cls = escape_class[c];
    if (cls == 0) continue;
    out_.append(run, p);
    if (cls == 1) {
      const char escape[2] = {'\\', short_escape(c)};
      out_.append(escape, 2);
    } else {
      constexpr char hex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out_.append(escape, 6);
    }
    run = p + 1;
  }
  out_.append(run, end);
  out_.push_back('"');
}

std::string quoted(std::string_view text) {
  Writer w;
  w.string(text);
  return w.take();
}

std::size_t escaped_size(std::string_view text) {
  constexpr std::size_t grows[] = {0, 1, 5};
  std::size_t size = text.size();
  const char* end = text.data() + text.size();
  for (const char* p = skip_plain(text.data(), end); p < end; p = skip_plain(p + 1, end))
    size += grows[escape_class[static_cast<unsigned char>(*p)]];
  return size;
}

void Writer::newline_and_indent() {
  out_.push_back('\n');
  out_.append(2 * depth_, ' ');
}

void Writer::begin_object() {
  out_.push_back('{');
  ++depth_;
  first_ = true;
}

void Writer::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (layout_ == Layout::Indented) newline_and_indent();
  string(name);
  if (layout_ == Layout::Indented) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
}

void Writer::end_object() {
  // Lowered before the line break, so that the brace lines up with the line that opened the
  // object.
  --depth_;
  if (layout_ == Layout::Indented && !first_) newline_and_indent();
  out_.push_back('}');
  // The closed object was itself an entry of whatever encloses it, so a comma is due there next.
  // That is why one flag serves every depth.
  first_ = false;
}

void Writer::begin_array() {
  out_.push_back('[');
  ++depth_;
  first_ = true;
}

void Writer::element() {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (layout_ == Layout::Indented) newline_and_indent();
}

void Writer::end_array() {
  --depth_;
  if (layout_ == Layout::Indented && !first_) newline_and_indent();
  out_.push_back(']');
  first_ = false;
}

void Writer::fail(std::string text) {
  // The first reason stays; later ones are dropped.
  if (failed_) return;
  failed_ = true;
  error_ = std::move(text);
}

void unlisted_enum_value(long long value) {
  std::fprintf(stderr, "json: the enumeration value %lld is outside its texts and cannot be written\n", value);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pellix::json
