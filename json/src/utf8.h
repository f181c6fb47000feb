#pragma once
// UTF-8 as Unicode defines it well-formed: shortest forms only, no surrogates (U+D800..U+DFFF) and
// nothing above U+10FFFF (so no 5- and 6-byte forms). Every module that checks text or makes it valid
// does it with these, so they agree on what counts as valid.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::json {

// One step through UTF-8 text: a character, or else the maximal subpart of an ill-formed sequence
// (the longest start of a well-formed one, at least one byte).
struct Utf8Char {
  std::int32_t code;   // -1 when ill-formed
  std::size_t length;  // bytes taken, at least 1
  bool valid;          // apart from `code`, so that a caller that only checks has it not computed
};

// The step at the start of `text`, which must not be empty. Written out per length, and ASCII last,
// for the JSON reader's string loop, which steps here only past ASCII.
constexpr Utf8Char next_utf8(std::string_view text) {
  const std::size_t size = text.size();
  const auto byte = [&](std::size_t i) -> std::int32_t { return static_cast<unsigned char>(text[i]); };
  const auto follows = [&](std::size_t i) { return i < size && (byte(i) & 0xC0) == 0x80; };
  const std::int32_t lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!follows(1)) return {-1, 1, false};
    return {(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2, true};
  }
  // After four leads the second byte's range is narrower: that is where overlong forms, surrogates and
  // code points above U+10FFFF would begin.
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (size < 2) return {-1, 1, false};
    const std::int32_t second = byte(1);
    if (second < (lead == 0xE0 ? 0xA0 : 0x80) || second > (lead == 0xED ? 0x9F : 0xBF)) return {-1, 1, false};
    if (!follows(2)) return {-1, 2, false};
    return {(lead & 0x0F) << 12 | (second & 0x3F) << 6 | (byte(2) & 0x3F), 3, true};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (size < 2) return {-1, 1, false};
    const std::int32_t second = byte(1);
    if (second < (lead == 0xF0 ? 0x90 : 0x80) || second > (lead == 0xF4 ? 0x8F : 0xBF)) return {-1, 1, false};
    if (!follows(2)) return {-1, 2, false};
    if (!follows(3)) return {-1, 3, false};
    return {(lead & 0x07) << 18 | (second & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F), 4, true};
  }
  if (lead < 0x80) return {lead, 1, true};
  return {-1, 1, false};
}

// Whether all of `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// How a text that is not valid UTF-8 is made valid: what is well-formed stays, and U+FFFD stands for
// each maximal subpart of an ill-formed sequence (as Unicode and the web's decoders do), or for each of
// its bytes. "\xE2\x82" (a cut-off euro sign) is one U+FFFD in the first way and two in the second.
enum class Replace { EachSubpart, EachByte };

std::string lossy_utf8(std::string_view bytes, Replace replace);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace pellix::json
