/*
 * Works on UTF-8 text one character at a time: next_char moves the byte offset `at` past a
 * character, so cuts and copies fall between characters and keep the original bytes.
 */
#include "pellix/host/core/text.h"

namespace pellix::host::text {

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); ++n) next_char(s, at);
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < n && at < s.size(); ++k) next_char(s, at);
  return s.substr(0, at);
}

std::string drop_controls(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t before = at;
    if (!is_control(next_char(s, at))) out.append(s.substr(before, at - before));
  }
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t before = at;
    if (is_white_space(next_char(s, at))) {
      // A space is only owed here and written before the next visible character, so "  a  b "
      // becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(before, at - before));
    }
  }
  return out;
}

}  // namespace pellix::host::text
