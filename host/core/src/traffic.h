#pragma once
// Transfer counters per device (by `token_hash`), fed by the connection tasks, and the rates the
// dashboard's device list works out from two successive readings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pellix/host/core/sync.h"

namespace pellix::host {

struct TrafficCounters {
  std::uint64_t sent = 0;      // file data the host sent to the device
  std::uint64_t received = 0;  // uploaded file data the host received and wrote
  std::uint32_t connections = 0;

  friend bool operator==(const TrafficCounters&, const TrafficCounters&) = default;
};

using TrafficMap = std::unordered_map<std::string, TrafficCounters>;

// The traffic part of the host state, behind "traffic lock". Entries live until traffic_forget.
class Traffic {
public:
  void connection_opened(std::string_view key);
  void connection_closed(std::string_view key);
  void add_sent(std::string_view key, std::uint64_t bytes);
  void add_received(std::string_view key, std::uint64_t bytes);
  void forget(std::string_view key);
  TrafficMap read();

private:
  Guarded<TrafficMap> map_{"traffic lock"};
};

using MonotonicTime = std::chrono::steady_clock::time_point;

// Send and receive rates in bytes per second.
using Rates = std::unordered_map<std::string, std::pair<double, double>>;

// Kept by the shell behind its "rates lock".
struct TransferRates {
  TrafficMap last;
  Rates rates;
  std::optional<MonotonicTime> last_poll;
};

TransferRates transfer_rates_new();
// Rates averaged since the previous update that was at least 0.1 s after its own predecessor.
const Rates& transfer_rates_update(TransferRates& r, MonotonicTime now, const TrafficMap& counters);
void transfer_rates_forget(TransferRates& r, std::string_view key);

}  // namespace pellix::host
