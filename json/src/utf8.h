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
  constexpr bool valid() const { return code >= 0; }
};

// The step at the start of `text`, which must not be empty.
constexpr Utf8Char next_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  std::int32_t code = 0;
  // The second byte's range is narrower after four leads: that is where overlong forms, surrogates and
  // code points above U+10FFFF would begin.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {-1, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= text.size()) return {-1, i};
    const unsigned char b = byte(i);
    if (b < low || b > high) return {-1, i};
    low = 0x80, high = 0xBF;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1};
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
