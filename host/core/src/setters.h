#pragma once
// The dashboard's setters of the host name, live video conversion, start with the session and the
// library's switches; each changes the running host first and then saves "host.json". And where
// conversion stands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "pellix/host/core/config.h"
#include "pellix/host/core/converter.h"
#include "pellix/host/core/errors.h"
#include "pellix/json/json.h"

namespace pellix::host {

class HostState;

inline constexpr std::size_t max_host_name_chars = 64;

struct ConversionStatus {
  bool enabled = false;
  bool available = false;  // an ffmpeg and at least one working route; false until detected
  bool detected = false;   // the search for ffmpeg has finished
  std::optional<Measured> measured;
  bool measuring = false;
  std::optional<std::uint32_t> byHand;
  std::uint32_t limit = 1;
  std::vector<ActiveConversion> active;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using C = ConversionStatus;
    return record("ConversionStatus", field("enabled", &C::enabled), field("available", &C::available),
                  field("detected", &C::detected), field("measured", &C::measured), field("measuring", &C::measuring),
                  field("byHand", &C::byHand), field("limit", &C::limit), field("active", &C::active));
  }
};

std::expected<void, HostError> set_host_name(HostState& state, std::string_view name);
std::expected<void, HostError> set_conversion(HostState& state, bool on);
std::expected<void, HostError> set_conversion_at_once(HostState& state, std::optional<std::uint32_t> value);
std::expected<void, HostError> set_start_with_windows(HostState& state, bool on);
// Switched off, the library's items and its index file go (the revision and the time of the last scan
// stay in memory); the file goes through the index's saver, so a save under way cannot bring it back.
std::expected<void, HostError> set_library_enabled(HostState& state, bool on);
std::expected<void, HostError> set_posters(HostState& state, bool on);
// Stored trimmed.
std::expected<void, HostError> set_tmdb_key(HostState& state, std::string_view key);
std::expected<void, HostError> set_sections(HostState& state, const Sections& sections);
ConversionStatus conversion_status(HostState& state);

}  // namespace pellix::host
