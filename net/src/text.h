#pragma once
// Text as the log and error texts show it.

#include <string>
#include <string_view>

namespace pellix::net {

// In double quotes, with quotes, backslashes and control characters escaped ("a\nb", "\u{1b}").
std::string debug_quoted(std::string_view text);

}  // namespace pellix::net
