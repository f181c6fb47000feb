#include "pellix/host/server/ui.h"

#include <array>

#include <fmt/format.h>

namespace pellix::host {

namespace {

constexpr std::size_t section_count = 5;

// One element of the array form (a vector of bool has no element to read into).
struct Flag {
  bool value = true;
};

struct FlagCodec {
  static bool read(json::Reader& r, Flag& out) { return r.read_bool(out.value); }
};

}  // namespace

std::string write_host_status(const HostStatus& status) { return json::write(status); }
std::string write_device_views(const std::vector<DeviceView>& devices) { return json::write(devices); }
std::string write_pairing_views(const std::vector<PairingView>& pairings) { return json::write(pairings); }
std::string write_drive_views(const std::vector<DriveView>& drives) { return json::write(drives); }
std::string write_command_error(const CommandError& error) { return json::write(error); }

std::expected<Sections, json::Error> read_sections_argument(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || value[first] != '[') return json::read<Sections>(value);
  // Every element must be a flag; a list too long is refused once it has been read whole.
  auto flags = json::read<std::vector<Flag>, json::ListWith<FlagCodec>>(value);
  if (!flags) return std::unexpected(std::move(flags.error()));
  if (flags->size() > section_count) {
    return std::unexpected(json::Error{fmt::format("invalid length {}, expected fewer elements in array", flags->size())});
  }
  Sections sections;
  const std::array<bool Sections::*, section_count> order = {&Sections::movies, &Sections::series, &Sections::videos,
                                                             &Sections::music, &Sections::photos};
  for (std::size_t i = 0; i < flags->size(); ++i) sections.*order[i] = (*flags)[i].value;
  return sections;
}

}  // namespace pellix::host
