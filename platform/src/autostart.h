#pragma once
// The start-at-login entry: the XDG autostart file <config home>/autostart/pellix-host.desktop, whose
// Exec line holds the program's quoted path and "--startup". Its Exec value plays the part of the data
// of a Run key value.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

// XDG_CONFIG_HOME, else $HOME/.config, joined with autostart/pellix-host.desktop; none when neither
// variable is set.
std::optional<std::filesystem::path> autostart_entry_file();

// The full path of the running program.
std::expected<std::filesystem::path, IoError> program_path();

// One argument quoted for an Exec line: in double quotes, with ", `, $ and \ escaped.
std::string quote_exec_argument(std::string_view argument);

// Writes the entry with `exec` as its Exec value. Errors carry their text: "could not open the startup
// list ({})" when the autostart folder cannot be made, "could not write the startup entry ({})" when the
// file cannot be written, with the error number.
std::expected<void, IoError> write_autostart_entry(const std::filesystem::path& file, std::string_view exec);

// Removes the entry; a missing entry counts as removed. Else "could not remove the startup entry ({})".
std::expected<void, IoError> remove_autostart_entry(const std::filesystem::path& file);

// The Exec value of the entry, or none when there is no entry, it is not a usable application entry,
// it was switched off (Hidden, or disabled in the desktop's start-up settings) or it is oversized.
std::optional<std::string> read_autostart_entry(const std::filesystem::path& file);

}  // namespace pellix::platform
