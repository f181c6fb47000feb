#pragma once
// Start with the desktop session: the autostart entry stands in for the Run key value "Pellix Host",
// and its Exec value for the value's data ("\"{program}\" --startup").

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "pellix/platform/io_error.h"

namespace pellix::host {

inline constexpr std::string_view startup_argument = "--startup";

// Writes (on) or removes (off) the entry. Its errors carry only their text, which the setter passes
// on as Io.
std::expected<void, platform::IoError> set_autostart(bool on);
std::optional<std::string> read_autostart();
bool autostart_enabled();

// Whether an argument after the program's own path is exactly "--startup".
bool started_at_login(std::span<const std::string> arguments);

}  // namespace pellix::host
