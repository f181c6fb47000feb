#pragma once
// Discovery on UDP 7743: devices send probes, the host answers each with a beacon and announces
// itself every 3 s on the adapters' broadcast addresses.
//
//   datagram: ["PLLX"][kind 0x64][version 1][id u64 LE][payload]
//   a probe has no payload; answers (the probe's id) and announcements (id 0) carry the
//   compact BeaconInfo JSON.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "errors.h"
#include "pellix/json/json.h"
#include "pellix/platform/adapters.h"
#include "protocol.h"

namespace pellix::net {

inline constexpr std::uint16_t discovery_port = 7743;
inline constexpr std::array<std::uint8_t, 4> beacon_magic = {'P', 'L', 'L', 'X'};
inline constexpr std::uint8_t beacon_kind = 0x64;
inline constexpr std::uint8_t beacon_version = 1;
inline constexpr std::size_t beacon_header_bytes = 14;
inline constexpr std::size_t discovery_receive_bytes = 2048;  // longer datagrams are ignored
inline constexpr std::chrono::seconds announce_interval{3};

// What a beacon tells about the host (JSON keys hostId, hostName, vault, port, requiresPin, hasVault).
struct BeaconInfo {
  std::string host_id;
  std::string host_name;
  std::string vault;
  std::uint16_t port = 0;
  bool requires_pin = false;
  bool has_vault = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("BeaconInfo", field("hostId", &BeaconInfo::host_id), field("hostName", &BeaconInfo::host_name),
                  field("vault", &BeaconInfo::vault), field("port", &BeaconInfo::port),
                  field("requiresPin", &BeaconInfo::requires_pin), field("hasVault", &BeaconInfo::has_vault));
  }
};

std::string beacon_info_json(const BeaconInfo& info);

struct ParsedBeacon {
  std::uint64_t id = 0;
  ByteView rest;  // everything after the header; empty for a probe
};
std::optional<ParsedBeacon> parse_beacon(ByteView datagram);
// The header alone without an info (the probe form).
std::expected<Bytes, NetError> encode_beacon(std::uint64_t id, const std::optional<BeaconInfo>& info);

// 255.255.255.255:7743, then each distinct broadcast address of a non-loopback IPv4 adapter.
std::vector<asio::ip::udp::endpoint> broadcast_targets();
std::vector<asio::ip::udp::endpoint> broadcast_targets_from(const std::vector<platform::AdapterAddress>& adapters);

// The machine's IPv4 addresses outside 127.0.0.0/8 and 169.254.0.0/16, in the system's order.
std::vector<std::string> local_addresses();
std::vector<std::string> local_addresses_from(const std::vector<platform::AdapterAddress>& adapters);

// Asked afresh for every datagram sent, so setting changes show at the next answer.
using BeaconSource = std::function<BeaconInfo()>;
using TargetSource = std::function<std::vector<asio::ip::udp::endpoint>()>;

struct DiscoverySettings {
  asio::ip::udp::endpoint bind{asio::ip::address_v4::any(), discovery_port};
  TargetSource targets = broadcast_targets;
  std::chrono::steady_clock::duration interval = announce_interval;
};

class DiscoveryResponder {
public:
  // An IPv4 UDP socket with address reuse, non-blocking, bound, and allowed to broadcast, on a strand
  // of its own made from `executor`.
  static std::expected<DiscoveryResponder, NetError> open(const asio::any_io_executor& executor,
                                                          const asio::ip::udp::endpoint& bind);

  asio::ip::udp::endpoint local_endpoint() const;
  // Answers probes and announces on every tick, the first one at once; never returns.
  asio::awaitable<void> run(BeaconSource beacon_info, TargetSource targets, std::chrono::steady_clock::duration interval);

private:
  explicit DiscoveryResponder(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<void> serve(BeaconSource beacon_info, TargetSource targets,
                              std::chrono::steady_clock::duration interval);
  asio::ip::udp::socket socket_;
};

// The responder task: returns only when its socket cannot be set up, after one WARN line under
// the target pellix_host::server.
asio::awaitable<void> run_discovery(BeaconSource beacon_info, DiscoverySettings settings = {});

}  // namespace pellix::net
