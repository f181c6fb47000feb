/*
 * Converts between the host's view types and JSON text for the interface. The writers pass their
 * value straight to the JSON library. Reading sections accepts either an object or an array of
 * booleans, chosen by the first character of the value. Failures are kept in the reader and
 * returned as its error.
 */
#include "pellix/host/ui.h"

#include <array>

#include <fmt/format.h>

namespace pellix::host {

namespace {

constexpr std::size_t section_count = 5;

bool read_section_array(json::Reader& r, Sections& out) {
  // The position in the array selects the flag, so this order is part of the accepted format:
  // [true,false] sets movies on and series off and leaves the other three at their defaults.
  const std::array<bool Sections::*, section_count> flags = {&Sections::movies, &Sections::series, &Sections::videos,
                                                             &Sections::music, &Sections::photos};
  if (!r.open()) return false;
  std::size_t count = 0;
  for (;;) {
    const int next = r.next_element();
    if (next < 0) return false;
    if (next == 0) break;
    // Past the fifth flag the elements are only counted, whatever they are.
    if (count < section_count) {
      if (!r.read_bool(out.*flags[count])) return false;
    } else if (!r.skip_value()) {
      return false;
    }
    ++count;
  }
  if (!r.end_array()) return false;
  // Checked only after the whole array is read, so the message carries the full length: seven
  // elements report "invalid length 7".
  if (count > section_count) return r.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
  return true;
}

}  // namespace

std::string write_host_status(const HostStatus& status) { return json::write(status); }
std::string write_device_views(const std::vector<DeviceView>& devices) { return json::write(devices); }
std::string write_pairing_views(const std::vector<PairingView>& pairings) { return json::write(pairings); }
std::string write_drive_views(const std::vector<DriveView>& drives) { return json::write(drives); }
std::string write_command_error(const CommandError& error) { return json::write(error); }

std::expected<Sections, json::Error> read_sections_argument(std::string_view value) {
  json::Reader r(value);
  Sections sections;
  char next = 0;
  bool read = r.peek_value(next);
  if (read) {
    if (next == '[') {
      read = read_section_array(r, sections);
    } else if (next == '{') {
      read = json::read_value(r, sections);
    } else {
      read = r.fail_invalid_type("struct Sections");
    }
  }
  // Sections filled before a failure are discarded; the caller gets either a complete result or
  // the error.
  if (!read || !r.finish()) return std::unexpected(r.error());
  return sections;
}

}  // namespace pellix::host
