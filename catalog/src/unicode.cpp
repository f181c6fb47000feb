/*
 * Reads UTF-8 text one character at a time and maps or classes each through ICU; the class tests
 * settle ASCII by plain comparisons first. The trimmers pass what next_char returns to
 * is_white_space, where -1 for an invalid piece counts as not white, so a stray byte ends a trim
 * as a letter does.
 */
#include "unicode.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace pellix::catalog {

std::int32_t next_char(std::string_view text, std::size_t& at) {
  auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  // U8_NEXT reads a byte before it compares with the length, so `at` must be below text.size(), as
  // both trim loops ensure.
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c;
}

void append_case_mapped(std::int32_t c, CaseMap map, std::string& out) {
  if (c < 0) return;
  UChar single[2];
  std::int32_t length = 0;
  U16_APPEND_UNSAFE(single, length, c);
  // A full mapping can grow: ß uppercases to SS, one unit in and two out.
  UChar mapped[8];
  UErrorCode status = U_ZERO_ERROR;
  auto mapping = map == CaseMap::Lower ? u_strToLower : u_strToUpper;
  std::int32_t n = mapping(mapped, 8, single, length, "", &status);
  if (U_FAILURE(status)) return;
  icu::UnicodeString(mapped, n).toUTF8String(out);
}

bool is_alphanumeric(std::int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_white_space(std::int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view text) {
  // start == text.size() means nothing but white space so far. " a b " ends with start 1 and end
  // 4; all-white text leaves end at 0 and gives an empty view.
  std::size_t start = text.size(), end = 0, at = 0;
  while (at < text.size()) {
    std::size_t before = at;
    if (!is_white_space(next_char(text, at))) {
      if (start == text.size()) start = before;
      end = at;
    }
  }
  return start < end ? text.substr(start, end - start) : std::string_view{};
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t before = at;
    if (!is_white_space(next_char(text, at))) return text.substr(before);
  }
  return {};
}

}  // namespace pellix::catalog
