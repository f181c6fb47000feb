/*
 * Steps through bytes with next_utf8, at least one byte at a time, either to check them or to copy
 * them with U+FFFD for the ill-formed parts.
 */
#include "pellix/json/utf8.h"

namespace pellix::json {

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = next_utf8(text.substr(at));
    if (!c.valid) return false;
    at += c.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes, Replace replace) {
  std::string out;
  // A starting size only: one ill-formed byte becomes three, so the result can be longer.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Char c = next_utf8(bytes.substr(at));
    if (c.valid) {
      out.append(bytes.substr(at, c.length));
    } else {
      const std::size_t count = replace == Replace::EachByte ? c.length : 1;
      for (std::size_t i = 0; i < count; ++i) out += "\xEF\xBF\xBD";
    }
    at += c.length;
  }
  return out;
}

}  // namespace pellix::json
