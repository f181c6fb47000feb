#pragma once
// Name helpers of the host core over UTF-8 text, on the media code's character handling: characters
// are Unicode scalar values; a piece that is not valid UTF-8 counts as one character and is kept.

#include <cstddef>
#include <string>
#include <string_view>

#include "pellix/host/core/media_text.h"

namespace pellix::host::text {

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(std::int32_t c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

inline std::string_view trim(std::string_view s) { return trim_white_space(s); }
inline std::string to_lower(std::string_view s) { return unicode_lower(s); }

std::size_t count_chars(std::string_view s);
// The first `n` characters.
std::string_view take_chars(std::string_view s, std::size_t n);
// Control characters dropped.
std::string drop_controls(std::string_view s);
// White-space runs become one U+0020; none at the ends.
std::string collapse_white_space(std::string_view s);

}  // namespace pellix::host::text
