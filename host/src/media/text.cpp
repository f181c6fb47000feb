/*
 * Lowers and raises the case of UTF-8 text and joins share paths. Whole strings are split into
 * valid runs that ICU lowers in one go, while single code points are mapped alone and appended to
 * a caller's string. ASCII takes a short path in both cases and does not reach ICU.
 */
#include "pellix/host/media/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace pellix::host::media {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace {

void lower_valid_run(std::string_view run, std::string& out) {
  bool ascii = true;
  for (char c : run) ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
  if (ascii) {
    for (char c : run) out.push_back(ascii_lower(c));
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())));
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "I" would lose its dot.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0, at = 0;
  while (at < text.size()) {
    std::size_t before = at;
    // A negative result marks bytes that do not decode. The run before them is lowered and they
    // are copied unchanged, so "A", 0xFF, "B" gives "a", 0xFF, "b".
    if (next_char(text, at) < 0) {
      lower_valid_run(text.substr(run_start, before - run_start), out);
      out.append(text.substr(before, at - before));
      run_start = at;
    }
  }
  lower_valid_run(text.substr(run_start), out);
  return out;
}

namespace {

template <class Map>
void append_mapped(std::int32_t c, std::string& out, Map map) {
  if (c < 0) return;
  UChar single[2];
  std::int32_t length = 0;
  // Code points above U+FFFF take two UTF-16 units, hence the array of two.
  U16_APPEND_UNSAFE(single, length, c);
  // One character can map to several: U+00DF in upper case is "SS". If the mapping fails, nothing
  // is appended.
  UChar mapped[8];
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t n = map(mapped, 8, single, length, "", &status);
  if (U_FAILURE(status)) return;
  icu::UnicodeString(mapped, n).toUTF8String(out);
}

}  // namespace

void append_lower(std::int32_t c, std::string& out) {
  if (c >= 0 && c < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(c)));
    return;
  }
  append_mapped(c, out, u_strToLower);
}

void append_upper(std::int32_t c, std::string& out) {
  if (c >= 0 && c < 0x80) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    return;
  }
  append_mapped(c, out, u_strToUpper);
}

std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).push_back('/');
  out.append(name);
  return out;
}

}  // namespace pellix::host::media
