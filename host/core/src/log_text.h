#pragma once
// Text from a device (a path, a name, the reader's error text) as a log line quotes it.

#include <cstddef>
#include <string>
#include <string_view>

#include "pellix/host/core/limits.h"

namespace pellix::host {

// The text, or its first logged_text_bytes (never splitting a character) and "… (N bytes)".
std::string log_cut(std::string_view text);

}  // namespace pellix::host
