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

#include "pellix/host/config.h"
#include "pellix/host/sync.h"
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

inline constexpr std::uint32_t max_conversion_limit = 12;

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

// ---- Finding ffmpeg and the encoder routes ----

inline constexpr std::uint32_t no_console_window = 0x08000000;
inline constexpr std::string_view ffmpeg_program_name = "ffmpeg";

// A command for ffmpeg without a console window and without killing on drop; callers set the rest.
platform::ProcessCommand ffmpeg_command(const std::filesystem::path& ffmpeg);
// "PELLIX_FFMPEG", the program's folder and its "lib" folder, the "converter" folder, then "PATH".
std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& data_dir);
// Whether a one-second test encode with this encoder works.
// (Coroutines here take their inputs by reference: every caller awaits them at once.)
asio::awaitable<bool> probe_encoder(const std::filesystem::path& ffmpeg, std::string_view encoder,
                                    std::chrono::nanoseconds limit);
asio::awaitable<std::vector<Route>> detect_routes(const std::filesystem::path& ffmpeg, std::chrono::nanoseconds limit);
std::vector<Route> route_candidates(const std::vector<Vendor>& vendors, bool software);
// The converter's setup, filled by the first caller; the others wait for that fill.
asio::awaitable<ConverterSetup> converter_setup(Converter& c);

// ---- Command lines ----

// The arguments of a live conversion to Matroska on standard output.
std::vector<std::string> ffmpeg_args(const Route& route, const std::filesystem::path& path, double start,
                                     bool subtitles);
// The duration in seconds that ffmpeg tells of the file; none when it tells none.
asio::awaitable<std::optional<double>> probe_media(Converter& c, const std::filesystem::path& path);
// The text of bytes, with U+FFFD for what is not valid UTF-8.
std::string lossy_text(std::string_view bytes);
// Hours, minutes and seconds after the first "Duration: "; none when missing, unreadable or 0.
std::optional<double> parse_duration(std::string_view text);

// ---- Live conversions ----

inline constexpr std::size_t conversion_block_size = 256 * 1024;

// What the request handling passes to a conversion.
struct ConversionRequest {
  std::filesystem::path file;  // the full path inside the vault
  double start = 0;            // seconds, never below 0
  std::string device;          // the paired device's name; empty without one
  std::string key;             // its token_hash; empty without one
  std::string path_text;       // the request's path as sent
};

// A conversion whose ffmpeg has started to give output. Dropping it kills ffmpeg, then frees the slot.
struct LiveConversion {
  ActiveGuard guard;  // first member: released last
  Route route;
  platform::Child child;
  platform::Pipe output;
  std::optional<std::vector<std::uint8_t>> first_block;
  std::shared_ptr<Guarded<std::string>> said;  // ffmpeg's last non-empty error line
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<StopSignal> said_done;  // signalled when the error pipe has ended
};

struct ConversionEvent {
  struct Output {
    std::vector<std::uint8_t> block;
  };
  struct End {};
  struct Error {
    std::string text;
  };
  std::variant<Output, End, Error> value;
};

// What the device's side gave: a byte (not kept), the end of its connection, or a read error.
struct DeviceInput {
  std::error_code error;  // empty: a byte came
};

// The device side of a stream: one read of one byte from the connection, started once and kept
// outstanding across the pump's steps, so the connection's read is never broken off mid-way.
class DeviceInputs {
public:
  using ReadOne = std::function<asio::awaitable<DeviceInput>()>;
  DeviceInputs(asio::any_io_executor executor, ReadOne read_one, std::function<void()> cancel);
  DeviceInputs(const DeviceInputs&) = delete;
  DeviceInputs& operator=(const DeviceInputs&) = delete;
  ~DeviceInputs();

  struct Shared;

  // The outcome of the outstanding read (starting it when none is); cancelling the wait keeps the read.
  asio::awaitable<DeviceInput> next();
  // Ends an outstanding read (through `cancel`) and waits for it, so the connection may read again.
  // Gives what the device sent that no `next` took (none when the read only ended by the cancel):
  // called before the stream's last frame, a device that already stopped gets no frame it would
  // take for the answer to its next request.
  asio::awaitable<std::optional<DeviceInput>> finish();

private:
  std::shared_ptr<Shared> shared_;
};

// The route a conversion for this device would use, or the refusal.
asio::awaitable<std::expected<Route, ConvertError>> check_conversion(Converter& c, std::string_view key);
asio::awaitable<std::expected<LiveConversion, ConvertError>> run_conversion(Converter& c,
                                                                           const ConversionRequest& request);
// One step: the conversion's next event, or what the device sent first.
asio::awaitable<std::variant<ConversionEvent, DeviceInput>> pump_conversion(LiveConversion& live,
                                                                           DeviceInputs& device);
// Keeps ffmpeg's last non-empty error line in `said` until the pipe ends, then signals `done`.
asio::awaitable<void> collect_ffmpeg_stderr(platform::Pipe pipe, std::shared_ptr<Guarded<std::string>> said,
                                            std::shared_ptr<StopSignal> done = nullptr);

// ---- The measurement ----

inline constexpr double sample_seconds = 3;
inline constexpr int sample_loops = 3;
inline constexpr double keep_up_speed = 1.15;
inline constexpr std::uint32_t most_at_once = 6;
inline constexpr std::uint32_t measuring_settings = 2;

// How many conversions at once this computer keeps at real time, on which route; or the failure text.
asio::awaitable<std::expected<Measured, std::string>> measure(Converter& c);
// The sample in the "converter" folder, made when it is missing or empty.
asio::awaitable<std::expected<std::filesystem::path, std::string>> make_sample(const std::filesystem::path& ffmpeg,
                                                                              const std::filesystem::path& data_dir,
                                                                              std::chrono::nanoseconds limit);
// k conversions of the sample at once, read on `clock`; the batch's multiple of real time.
asio::awaitable<std::expected<double, std::string>> run_sample_conversions(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& sample, Route route, std::uint32_t k,
    const std::function<std::chrono::steady_clock::time_point()>& clock, std::chrono::nanoseconds limit);

}  // namespace pellix::host

namespace pellix::host {

class HostState;

// The conversion measurement; refuses to run while another one runs ("already measuring").
asio::awaitable<void> measure_conversion_task(std::shared_ptr<HostState> state);
// Finds ffmpeg and probes its routes on the first call; later calls answer the same.
asio::awaitable<ConverterSetup> converter_setup(HostState& state);

}  // namespace pellix::host
