#pragma once
// The conversion state: where ffmpeg is and which encoder routes work, the measurement in force, the
// limit of conversions at once, the on/off switch and the conversions running now.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pellix/host/core/config.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/sync.h"
#include "pellix/json/json.h"
#include "pellix/platform/process.h"

namespace pellix::host {

enum class Vendor { Nvidia, Intel, Amd };

// A way of decoding, scaling and encoding a video.
struct Route {
  enum class Kind { Nvidia, Intel, Hybrid, Software };
  Kind kind = Kind::Software;
  Vendor vendor = Vendor::Nvidia;  // for Hybrid only

  friend bool operator==(const Route& a, const Route& b) {
    return a.kind == b.kind && (a.kind != Kind::Hybrid || a.vendor == b.vendor);
  }
};

std::string encoder_display_name(const Route& route);
// "Nvidia", "Intel", "Software", and "Hybrid(Amd)" with the vendor: the form of the log lines.
std::string route_debug_name(const Route& route);

// A refusal or failure of a conversion.
struct ConvertError {
  enum class Kind { NoWay, Off, TooSlow, Busy, Failed };
  Kind kind = Kind::Failed;
  std::string failure;  // Failed only: what went wrong

  static ConvertError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  // The sentence a device sees.
  std::string text() const;
  friend bool operator==(const ConvertError&, const ConvertError&) = default;
};

// A stop signal that keeps one permit: a signal that comes while nobody waits is taken by the next wait.
class StopSignal {
public:
  void signal();
  // Takes the permit, waiting for one. Cancelling the wait loses no permit.
  asio::awaitable<void> wait();
  // Waits for a permit and leaves it: for a race, whose losing branch may end after it has won.
  asio::awaitable<void> signalled();
  // Takes the permit when there is one.
  bool take();

private:
  std::mutex mutex_;
  bool permit_ = false;
  std::shared_ptr<detail::Bell> bell_;  // the waiter's doorbell, made by the first wait
};

// What the converter learned once per process.
struct ConverterSetup {
  std::optional<std::filesystem::path> ffmpeg;
  std::vector<Route> routes;
};

struct ActiveConversion {
  std::uint64_t id = 0;
  std::string device;  // the paired device's name; empty without one
  std::string file;    // the request's path as the device sent it
  std::string key;     // the paired device's token_hash; empty without one
  std::uint64_t since = 0;
  std::shared_ptr<StopSignal> stop;

  // The dashboard sees device, file and since.
  static constexpr auto json_record() {
    using namespace pellix::json;
    using A = ActiveConversion;
    return record("ActiveConversion", field("device", &A::device), field("file", &A::file), field("since", &A::since));
  }
};

// The waits of conversion work; tests shorten them.
struct ConvertTimings {
  std::chrono::nanoseconds encoder_probe = std::chrono::seconds(20);
  std::chrono::nanoseconds media_probe = std::chrono::seconds(10);
  std::chrono::nanoseconds first_output = std::chrono::seconds(12);
  std::chrono::nanoseconds measure_limit = std::chrono::seconds(300);  // one sample encode, one batch wait
  std::chrono::nanoseconds stop_look = std::chrono::milliseconds(50);
  int stop_looks = 40;  // looks for a device's stopped conversions to leave, about 2 seconds
};

class Converter {
public:
  explicit Converter(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  ConvertTimings timings;
  // Whole Unix seconds (0 before 1970) and the monotonic clock; tests inject their own.
  std::function<std::int64_t()> unix_now = system_unix_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  static std::int64_t system_unix_now();

  std::atomic<bool> enabled{true};
  std::atomic<bool> measuring{false};
  std::atomic<std::uint64_t> next_id{1};
  const std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
  const std::shared_ptr<Guarded<std::vector<ActiveConversion>>> active =
      std::make_shared<Guarded<std::vector<ActiveConversion>>>("active lock");
  Guarded<std::optional<std::filesystem::path>> ffmpeg_hint{"ffmpeg lock"};
  Guarded<std::optional<Measured>> measured{"measured lock"};
  Guarded<std::optional<std::uint32_t>> limit{"limit lock"};
  Guarded<std::optional<Route>> last_route{"route lock"};

  // The result of the one-time search for ffmpeg; none until the search has finished.
  std::optional<ConverterSetup> setup();
  // Fills the setup once; later calls keep the first.
  void finish_setup(ConverterSetup found);

private:
  friend asio::awaitable<ConverterSetup> converter_setup(Converter& c);

  std::filesystem::path data_dir_;
  std::mutex setup_mutex_;
  std::optional<ConverterSetup> setup_;
  bool filling_ = false;  // a caller is filling the setup; the others wait on their bells
  std::vector<std::shared_ptr<detail::Bell>> setup_waiters_;
};

// Owned by each admitted conversion: dropping it frees the slot, then takes the entry off the list.
class ActiveGuard {
public:
  ActiveGuard(Converter& c, std::uint64_t id) : running_(c.running), active_(c.active), id_(id) {}
  ActiveGuard(ActiveGuard&& o) noexcept;
  ActiveGuard& operator=(ActiveGuard&&) = delete;
  ~ActiveGuard();
  std::uint64_t id() const { return id_; }

private:
  std::shared_ptr<std::atomic<std::size_t>> running_;
  std::shared_ptr<Guarded<std::vector<ActiveConversion>>> active_;
  std::uint64_t id_;
};

void configure_converter(Converter& c, bool enabled, std::optional<std::uint32_t> at_once,
                         std::optional<Measured> measured);
void set_ffmpeg_hint(Converter& c, std::filesystem::path path);
bool ffmpeg_known(Converter& c);
// At most 12; none switches the by-hand limit off.
void set_conversion_limit(Converter& c, std::optional<std::uint32_t> value);
std::optional<std::uint32_t> conversion_limit_setting(Converter& c);
// The by-hand limit, else the measurement's atOnce, else 1.
std::uint32_t effective_limit(Converter& c);
std::optional<Measured> stored_measurement(Converter& c);
std::vector<ActiveConversion> active_conversions(Converter& c);
// The number of listed conversions with this key; 0 for an empty key.
std::size_t count_device_conversions(Converter& c, std::string_view key);
// The admission check: off, then too slow, then busy. `same` of the running conversions are the
// asking device's own, about to be replaced, and do not count.
std::expected<void, ConvertError> check_slot(Converter& c, std::size_t same);
// The (id, stop) pairs of the entries whose key is this one; none for an empty key.
std::vector<std::pair<std::uint64_t, std::shared_ptr<StopSignal>>> device_conversion_stops(
    const std::vector<ActiveConversion>& list, std::string_view key);

}  // namespace pellix::host
