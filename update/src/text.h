#pragma once
// Unicode helpers for the few texts the updater reads: release tags, notes and checksum files.

#include <string>
#include <string_view>

namespace pellix::update {

// ASCII letters lower-cased; every other byte as it is.
char ascii_lower(char c);
std::string lower_ascii(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Trims Unicode white space at both ends of UTF-8 text (invalid sequences are not white space).
std::string_view trim_unicode(std::string_view text);

// The first run of non-white-space characters, or empty.
std::string_view first_word(std::string_view text);

// A response body as text: a byte-order mark wins, else the charset of the Content-Type,
// else UTF-8. Undecodable bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace pellix::update
