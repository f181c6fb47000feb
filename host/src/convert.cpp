/*
 * Keeps the converter's settings and answers questions from them, such as which limit is in force.
 * Each value has its own lock or atomic, and the getters return copies, so callers work on
 * snapshots. Several values written in a row are not one atomic step: a reader may see a new limit
 * beside an old measurement.
 */
#include "pellix/host/convert.h"

#include <algorithm>

namespace pellix::host {

std::string encoder_display_name(const Route& route) {
  switch (route.kind) {
    case Route::Kind::Nvidia: return "NVIDIA graphics";
    case Route::Kind::Intel: return "Intel graphics";
    case Route::Kind::Software: return "the processor";
    case Route::Kind::Hybrid:
      switch (route.vendor) {
        case Vendor::Nvidia: return "graphics, with NVIDIA encoding";
        case Vendor::Intel: return "graphics, with Intel encoding";
        case Vendor::Amd: return "graphics, with AMD encoding";
      }
  }
  // Also reached from the inner switch when the vendor matches none of its cases.
  return "the processor";
}

std::optional<ConverterSetup> Converter::setup() {
  std::lock_guard lock(setup_mutex_);
  return setup_;
}

void Converter::finish_setup(ConverterSetup found) {
  std::lock_guard lock(setup_mutex_);
  if (!setup_) setup_ = std::move(found);
}

void configure_converter(Converter& c, bool enabled, std::optional<std::uint32_t> at_once,
                         std::optional<Measured> measured) {
  c.enabled.exchange(enabled);
  *c.limit.lock() = at_once;
  *c.measured.lock() = std::move(measured);
}

void set_ffmpeg_hint(Converter& c, std::filesystem::path path) { *c.ffmpeg_hint.lock() = std::move(path); }

bool ffmpeg_known(Converter& c) { return c.ffmpeg_hint.lock()->has_value(); }

void set_conversion_limit(Converter& c, std::optional<std::uint32_t> value) {
  if (value) value = std::min(*value, max_conversion_limit);
  *c.limit.lock() = value;
}

std::optional<std::uint32_t> conversion_limit_setting(Converter& c) { return c.limit.copy(); }

std::uint32_t effective_limit(Converter& c) {
  // A by-hand 4 wins over a measured 6; without the 4 the answer is 6, and with neither it is 1.
  if (auto by_hand = conversion_limit_setting(c)) return *by_hand;
  if (auto m = stored_measurement(c)) return m->atOnce;
  return 1;
}

std::optional<Measured> stored_measurement(Converter& c) { return c.measured.copy(); }

// The copied entries share their stop signals with the running conversions, so a signal through a
// copy arrives.
std::vector<ActiveConversion> active_conversions(Converter& c) { return c.active->copy(); }

}  // namespace pellix::host

#include "pellix/host/log.h"
#include "pellix/host/state.h"

namespace pellix::host {

asio::awaitable<void> measure_conversion_task(std::shared_ptr<HostState> state) {
  // Testing and setting in one step lets just one of two simultaneous tasks past. The refused one
  // leaves the flag alone, since it belongs to the other run.
  if (state->converter.measuring.exchange(true)) {
    logger("pellix_host::convert")->info("already measuring");
    co_return;
  }
  // The measuring run itself belongs to the conversion subsystem; until it is there, nothing is measured.
  state->converter.measuring.store(false);
  co_return;
}

asio::awaitable<ConverterSetup> converter_setup(HostState& state) {
  // Moves out of the copy that setup() returned; the stored setup stays intact.
  if (auto found = state.converter.setup()) co_return std::move(*found);
  // Finding ffmpeg belongs to the conversion subsystem; until it is there, nothing is found and the
  // search counts as not yet done.
  co_return ConverterSetup{};
}

}  // namespace pellix::host
