#pragma once
// Character handling shared by the media code: Unicode classes and lower-casing over UTF-8 text. Each
// piece that is not valid UTF-8 (a stray byte, or a sequence cut short) is one character that is neither
// alphanumeric nor white space, so names from the disk never make these helpers fail.

#include <cstdint>
#include <string>
#include <string_view>

#include "pellix/catalog/unicode.h"

namespace pellix::host {

// Letters and numbers, white space and its trimming are the title catalog's, so names and title keys
// agree on what a word is.
using catalog::is_alphanumeric;
using catalog::is_white_space;
using catalog::next_char;
using catalog::trim_white_space;

// A-Z to a-z, every other byte unchanged.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The default full lower-case mapping (context rules such as the final sigma included).
// Invalid bytes are kept as they are.
std::string unicode_lower(std::string_view text);

// The full lower-case (upper-case) mapping of one character on its own, without context rules,
// appended to `out`; an invalid character (-1) appends nothing.
void append_lower(std::int32_t c, std::string& out);
void append_upper(std::int32_t c, std::string& out);

// The last "/"-separated component of a path (the whole path without a "/").
constexpr std::string_view last_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The vault-relative path of `name` inside `folder` (the bare name at the vault root).
std::string join_path(std::string_view folder, std::string_view name);

// Whether a "/"-separated path lies in a folder of the system (or of tools) rather than the household's.
bool in_system_folder(std::string_view path);

}  // namespace pellix::host
