#pragma once
// The conversion state: where ffmpeg is and which encoder routes work, the measurement in force, the
// limit of conversions at once, the on/off switch and the conversions running now.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pellix/host/config.h"
#include "pellix/host/sync.h"
#include "pellix/json/json.h"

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

  // The dashboard sees device, file and since.
  static constexpr auto json_record() {
    using namespace pellix::json;
    using A = ActiveConversion;
    return record("ActiveConversion", field("device", &A::device), field("file", &A::file), field("since", &A::since));
  }
};

inline constexpr std::uint32_t max_conversion_limit = 12;

class Converter {
public:
  explicit Converter(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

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
  std::filesystem::path data_dir_;
  std::mutex setup_mutex_;
  std::optional<ConverterSetup> setup_;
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

}  // namespace pellix::host

namespace pellix::host {

class HostState;

// The conversion measurement; refuses to run while another one runs ("already measuring").
asio::awaitable<void> measure_conversion_task(std::shared_ptr<HostState> state);
// Finds ffmpeg and probes its routes on the first call; later calls answer the same.
asio::awaitable<ConverterSetup> converter_setup(HostState& state);

}  // namespace pellix::host
