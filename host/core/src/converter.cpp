/*
 * Holds the shared state that decides whether a conversion may run, and the signals that stop one.
 * Admission reads the switch, the effective limit and the running count; a guard gives the slot
 * back when its conversion ends. Waiting is built on bells, which are copied or swapped out under
 * a mutex and rung after it is released.
 */
#include "pellix/host/core/converter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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
  return "the processor";
}

std::string route_debug_name(const Route& route) {
  switch (route.kind) {
    case Route::Kind::Nvidia: return "Nvidia";
    case Route::Kind::Intel: return "Intel";
    case Route::Kind::Software: return "Software";
    case Route::Kind::Hybrid:
      switch (route.vendor) {
        case Vendor::Nvidia: return "Hybrid(Nvidia)";
        case Vendor::Intel: return "Hybrid(Intel)";
        case Vendor::Amd: return "Hybrid(Amd)";
      }
  }
  return "Software";
}

std::string ConvertError::text() const {
  switch (kind) {
    case Kind::NoWay: return "this host has no way to convert video";
    case Kind::Off: return "video conversion is switched off on this host";
    case Kind::TooSlow: return "this host's computer is too slow to convert video as it is watched";
    case Kind::Busy: return "this host is already converting as much as it can";
    case Kind::Failed: return "the video could not be converted: " + failure;
  }
  return failure;
}

// The permit is set before the ring, so a woken waiter finds it. Two signals before one wait still
// leave a single permit.
void StopSignal::signal() {
  std::shared_ptr<detail::Bell> bell;
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
    bell = bell_;
  }
  if (bell) detail::ring(*bell);
}

asio::awaitable<void> StopSignal::wait() {
  for (;;) {
    if (take()) co_return;
    // This only sees the permit and another taker may get it first, so the loop tries again.
    co_await signalled();
  }
}

bool StopSignal::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

asio::awaitable<void> StopSignal::signalled() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::Bell> bell;
    {
      std::lock_guard lock(mutex_);
      if (permit_) co_return;
      // Made under the same lock that found no permit, so a later signal is bound to see this
      // bell.
      if (!bell_) bell_ = detail::make_bell(ex);
      bell = bell_;
    }
    // A ring left over from a cancelled wait only makes us look again.
    co_await bell->async_receive(asio::use_awaitable);
  }
}

std::int64_t Converter::system_unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

std::optional<ConverterSetup> Converter::setup() {
  std::lock_guard lock(setup_mutex_);
  return setup_;
}

void Converter::finish_setup(ConverterSetup found) {
  std::vector<std::shared_ptr<detail::Bell>> waiters;
  {
    std::lock_guard lock(setup_mutex_);
    if (!setup_) setup_ = std::move(found);
    // Cleared even when an earlier result is kept. The waiters leave the list in the same locked
    // step, so a later call does not ring them again.
    filling_ = false;
    waiters.swap(setup_waiters_);
  }
  for (auto& b : waiters) detail::ring(*b);
}

ActiveGuard::ActiveGuard(ActiveGuard&& o) noexcept
    : running_(std::move(o.running_)), active_(std::move(o.active_)), id_(o.id_) {}

ActiveGuard::~ActiveGuard() {
  // A moved-from guard holds a null pointer and must not free the slot a second time.
  if (!running_) return;
  // The count drops before the list is locked, so the slot is freed even if that lock is broken.
  running_->fetch_sub(1);
  try {
    auto list = active_->lock();
    std::erase_if(*list, [&](const ActiveConversion& a) { return a.id == id_; });
  } catch (const LockBroken&) {
    // The list is lost with its lock; its next taker ends its task.
  }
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
  // A value above the cap is lowered, not refused; zero is kept and makes an enabled converter
  // answer TooSlow.
  if (value) value = std::min(*value, max_conversion_limit);
  *c.limit.lock() = value;
}

std::optional<std::uint32_t> conversion_limit_setting(Converter& c) { return c.limit.copy(); }

std::uint32_t effective_limit(Converter& c) {
  // Tests presence, not value: a by-hand 0 is returned as 0 even when the measurement says 4.
  if (auto by_hand = conversion_limit_setting(c)) return *by_hand;
  if (auto m = stored_measurement(c)) return m->atOnce;
  return 1;
}

std::optional<Measured> stored_measurement(Converter& c) { return c.measured.copy(); }

std::vector<ActiveConversion> active_conversions(Converter& c) { return c.active->copy(); }

std::size_t count_device_conversions(Converter& c, std::string_view key) {
  // Conversions without a paired device share the empty key, so it must not count as one device.
  if (key.empty()) return 0;
  auto list = c.active->lock();
  return static_cast<std::size_t>(std::count_if(list->begin(), list->end(), [&](const auto& a) { return a.key == key; }));
}

std::expected<void, ConvertError> check_slot(Converter& c, std::size_t same) {
  if (!c.enabled.load()) return std::unexpected(ConvertError{ConvertError::Kind::Off, {}});
  auto limit = effective_limit(c);
  if (limit == 0) return std::unexpected(ConvertError{ConvertError::Kind::TooSlow, {}});
  auto running = c.running->load();
  // Clamped because the counts are unsigned: running 1 with same 2 gives 0, not a huge number.
  // With limit 2, running 2 and same 1, others is 1 and the request is admitted.
  auto others = running > same ? running - same : 0;
  if (others >= limit) return std::unexpected(ConvertError{ConvertError::Kind::Busy, {}});
  return {};
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<StopSignal>>> device_conversion_stops(
    const std::vector<ActiveConversion>& list, std::string_view key) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StopSignal>>> stops;
  if (key.empty()) return stops;
  for (const auto& a : list) {
    // The pair shares ownership of the signal, which stays valid after the entry leaves the list.
    if (a.key == key) stops.emplace_back(a.id, a.stop);
  }
  return stops;
}

}  // namespace pellix::host

