#include "pellix/host/media/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace pellix::host::media {

std::int32_t next_char(std::string_view text, std::size_t& at) {
  auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c;
}

bool is_alphanumeric(std::int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_white_space(std::int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view text) {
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
  U16_APPEND_UNSAFE(single, length, c);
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
