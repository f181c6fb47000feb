/*
 * Applies the dashboard's changes to the running host and reports where conversion stands. A
 * setter writes its value into the shared config under a lock that ends with that statement, then
 * calls save_config, which takes the same lock itself to copy the settings out. A failed save is
 * answered as the error, while the new value stays in memory.
 */
#include "pellix/host/core/setters.h"

#include "pellix/host/core/autostart.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/text.h"
#include "pellix/platform/files.h"

namespace pellix::host {

// A blank name is refused before anything changes; a trimmed name of 70 characters is stored as
// its first 64.
std::expected<void, HostError> set_host_name(HostState& state, std::string_view name) {
  auto trimmed = text::trim(name);
  if (trimmed.empty()) return std::unexpected(HostError::bad_request("a host needs a name"));
  state.config.lock()->host_name = std::string(text::take_chars(trimmed, max_host_name_chars));
  return save_config(state);
}

std::expected<void, HostError> set_conversion(HostState& state, bool on) {
  state.converter.enabled.store(on);
  state.config.lock()->convert_enabled = on;
  return save_config(state);
}

std::expected<void, HostError> set_conversion_at_once(HostState& state, std::optional<std::uint32_t> value) {
  set_conversion_limit(state.converter, value);
  // Read back from the converter, so the config records the limit it holds rather than the value
  // passed in.
  auto stored = conversion_limit_setting(state.converter);
  state.config.lock()->convert_at_once = stored;
  return save_config(state);
}

std::expected<void, HostError> set_start_with_windows(HostState& state, bool on) {
  // The system's autostart entry comes first: if it fails, the config keeps its old value and
  // nothing is saved.
  if (auto done = set_autostart(on); !done) return std::unexpected(HostError::io(done.error()));
  state.config.lock()->start_with_windows = on;
  return save_config(state);
}

namespace {

// Under the index's saver: a save that took its copy before the items went has written by now, and
// every later one finds the library off and writes nothing.
void forget_library_index(HostState& state) {
  auto saves = state.library.index_saves.hold();
  state.library.index.lock()->items.clear();
  if (auto vault = vault_path(state)) {
    // Nothing there is what the switch asks for; any other failure leaves a file the next load reads.
    (void)platform::remove_file(library_index_path(data_dir(state), *vault));
  }
}

}  // namespace

std::expected<void, HostError> set_library_enabled(HostState& state, bool on) {
  state.config.lock()->library_enabled = on;
  if (auto saved = save_config(state); !saved) return saved;
  // Reached only once the off switch is saved, so a failed save leaves the items and the index
  // file in place.
  if (!on) forget_library_index(state);
  return {};
}

std::expected<void, HostError> set_posters(HostState& state, bool on) {
  state.config.lock()->posters = on;
  return save_config(state);
}

std::expected<void, HostError> set_tmdb_key(HostState& state, std::string_view key) {
  // Unlike the host name, a key of blanks only is accepted and stored as empty.
  state.config.lock()->tmdb_key = std::string(text::trim(key));
  return save_config(state);
}

std::expected<void, HostError> set_sections(HostState& state, const Sections& sections) {
  state.config.lock()->sections = sections;
  return save_config(state);
}

ConversionStatus conversion_status(HostState& state) {
  ConversionStatus s;
  if (auto setup = state.converter.setup()) {
    s.detected = true;
    // An ffmpeg with no routes gives detected true and available false.
    s.available = !setup->routes.empty() && setup->ffmpeg.has_value();
  }
  s.enabled = state.converter.enabled.load();
  s.measured = stored_measurement(state.converter);
  s.measuring = state.converter.measuring.load();
  s.byHand = conversion_limit_setting(state.converter);
  s.limit = effective_limit(state.converter);
  s.active = active_conversions(state.converter);
  return s;
}

}  // namespace pellix::host
