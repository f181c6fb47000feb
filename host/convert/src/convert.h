#pragma once
// Conversion work with ffmpeg: finding it and its encoder routes, the command lines, live conversions
// to a device and the measurement of how many run at once.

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
#include "pellix/host/core/converter.h"
#include "pellix/host/core/sync.h"
#include "pellix/json/json.h"
#include "pellix/platform/process.h"

namespace pellix::host {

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
// The arguments with their input read only as one of the media containers the host serves
// (`net::media_demuxers`, before the "-i"): ffmpeg picks a demuxer by content, and a playlist or a
// concatenation script under a video's name would have it read files from anywhere.
std::vector<std::string> media_input_only(std::vector<std::string> args);
// A file of the vault reaches ffmpeg as a descriptor of what was found beneath the vault, which the
// child inherits as 3 and reads under this name (it can seek in it): whatever is renamed meanwhile,
// the bytes converted are that file's.
inline constexpr std::string_view handed_input_name = "/proc/self/fd/3";
// The arguments with their input read from the handed descriptor rather than `path`.
std::vector<std::string> input_from_handed(std::vector<std::string> args);
// ffmpeg's text with the name of the handed input told as `path`, as it would have been named.
std::string told_with_path(std::string_view text, const std::filesystem::path& path);
// The duration in seconds that ffmpeg tells of the file; none when it tells none. With `descriptor`
// (held by the caller until this ends) ffmpeg reads that, and `path` only names it.
asio::awaitable<std::optional<double>> probe_media(Converter& c, const std::filesystem::path& path,
                                                   int descriptor = -1);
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
  // What ffmpeg reads, held by the caller until the conversion has started (each attempt's child gets
  // its own copy); -1: `file` itself, by name (the host's own files).
  int descriptor = -1;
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

  // Waits until the read (started when none is outstanding) has an outcome, which stays held until it
  // is taken: a race that cancels this wait, or drops its end, loses nothing of what the device sent.
  asio::awaitable<void> arrived();
  // The held outcome, taken; none while the read is still outstanding.
  std::optional<DeviceInput> take();
  // arrived(), then take(): for a wait that is raced against nothing.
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
// A handed input is told as `shown` (empty: nothing handed).
asio::awaitable<void> collect_ffmpeg_stderr(platform::Pipe pipe, std::shared_ptr<Guarded<std::string>> said,
                                            std::shared_ptr<StopSignal> done = nullptr,
                                            std::filesystem::path shown = {});

// ---- The measurement ----

inline constexpr double sample_seconds = 3;
inline constexpr int sample_loops = 3;
inline constexpr double keep_up_speed = 1.15;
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
// Starts the measurement with its own reference to the state and returns at once.
void spawn_conversion_measurement(const std::shared_ptr<HostState>& state);

}  // namespace pellix::host
