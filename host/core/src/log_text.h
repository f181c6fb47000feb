#pragma once
// Text from a device (a path, a name, the reader's error text) as a log line quotes it.

#include <cstddef>
#include <string>
#include <string_view>

namespace pellix::host {

// At most this many bytes of it, so that what a device sends can neither flood the log nor push
// earlier lines out.
inline constexpr std::size_t logged_text_bytes = 512;
// The text, or its first logged_text_bytes (never splitting a character) and "… (N bytes)".
std::string log_cut(std::string_view text);

}  // namespace pellix::host
