/*
 * Switches starting at login on and off through one autostart entry, and reports whether it is
 * there. Writing, removing and reading each ask the platform for the entry's place and cache
 * nothing. A login start is recognised separately, by the argument that the written command line
 * carries.
 */
#include "pellix/host/core/autostart.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "pellix/platform/autostart.h"

namespace pellix::host {

namespace {

// Turns a missing place into an ENOENT error, because switching on needs somewhere to write;
// switching off and reading take it as no entry.
std::expected<std::filesystem::path, platform::IoError> entry_file() {
  if (auto f = platform::autostart_entry_file()) return *f;
  return std::unexpected(platform::IoError::with_text("could not open the startup list (" + std::to_string(ENOENT) + ")",
                                                      std::error_code(ENOENT, std::generic_category())));
}

}  // namespace

std::expected<void, platform::IoError> set_autostart(bool on) {
  if (!on) {
    auto file = platform::autostart_entry_file();
    if (!file) return {};  // no place for an entry: there is none
    return platform::remove_autostart_entry(*file);
  }
  auto program = platform::program_path();
  if (!program) return std::unexpected(program.error());
  auto file = entry_file();
  if (!file) return std::unexpected(file.error());
  auto data = platform::quote_exec_argument(program->string()) + " " + std::string(startup_argument);
  return platform::write_autostart_entry(*file, data);
}

std::optional<std::string> read_autostart() {
  auto file = platform::autostart_entry_file();
  if (!file) return std::nullopt;
  return platform::read_autostart_entry(*file);
}

bool autostart_enabled() { return read_autostart().has_value(); }

bool started_at_login(std::span<const std::string> arguments) {
  // An empty span skips the loop and gives false.
  for (std::size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i] == startup_argument) return true;
  return false;
}


}  // namespace pellix::host
