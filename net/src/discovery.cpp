/*
 * Makes the host findable on the local network by answering UDP probes and broadcasting
 * announcements at a fixed interval. run_discovery opens a DiscoveryResponder and awaits its run,
 * which moves to the socket's strand, where serve loops and races a receive against a timer.
 * Received datagrams go through parse_beacon, and both answers and announcements are built by
 * encode_beacon, so these two must agree on the header layout. Separate helpers turn the adapter
 * list into broadcast targets and address texts.
 */
#include "discovery.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace pellix::net {

namespace {

using asio::ip::udp;

// The logger of a target: the one registered under its name, else the default logger's sinks
// under that name, so target filters see it.
std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
  if (auto logger = spdlog::get(target)) return logger;
  return spdlog::default_logger()->clone(target);
}

// Reads the leading bytes as an IPv4 address, so the family has to be tested first, as both
// callers do.
bool is_loopback(const std::array<std::uint8_t, 16>& a) { return a[0] == 127; }
bool is_link_local(const std::array<std::uint8_t, 16>& a) { return a[0] == 169 && a[1] == 254; }

}  // namespace

std::string beacon_info_json(const BeaconInfo& info) { return json::write(info); }

std::optional<ParsedBeacon> parse_beacon(ByteView datagram) {
  // Must come first: the comparisons and the id below read the first 14 bytes without further
  // checks.
  if (datagram.size() < beacon_header_bytes) return std::nullopt;
  if (!std::equal(beacon_magic.begin(), beacon_magic.end(), datagram.begin())) return std::nullopt;
  if (datagram[4] != beacon_kind || datagram[5] != beacon_version) return std::nullopt;
  ParsedBeacon beacon;
  // Runs from the highest byte down, since the id is little-endian: bytes 01 02 followed by six
  // zeros give 0x0201.
  for (int i = 7; i >= 0; --i) beacon.id = beacon.id << 8 | datagram[6 + static_cast<std::size_t>(i)];
  // A view into the datagram, not a copy, so it is valid only as long as the receive buffer keeps
  // its content.
  beacon.rest = datagram.subspan(beacon_header_bytes);
  return beacon;
}

std::expected<Bytes, NetError> encode_beacon(std::uint64_t id, const std::optional<BeaconInfo>& info) {
  Bytes out;
  out.reserve(270);
  out.insert(out.end(), beacon_magic.begin(), beacon_magic.end());
  out.push_back(beacon_kind);
  out.push_back(beacon_version);
  // Lowest byte first, the mirror of the loop in parse_beacon; the cast keeps the low 8 bits of
  // each shift.
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  if (info) {
    auto json = beacon_info_json(*info);
    out.insert(out.end(), json.begin(), json.end());
  }
  return out;
}

std::vector<udp::endpoint> broadcast_targets_from(const std::vector<platform::AdapterAddress>& adapters) {
  // The general broadcast address is there from the start, so the list is never empty, even
  // without adapters.
  std::vector<udp::endpoint> targets{{asio::ip::address_v4::broadcast(), discovery_port}};
  for (const auto& a : adapters) {
    if (a.family != platform::AddressFamily::V4 || is_loopback(a.address) || !a.broadcast) continue;
    udp::endpoint target{asio::ip::address_v4(*a.broadcast), discovery_port};
    // Two adapters on the same subnet share a broadcast address, and without this search each
    // announcement would go there twice.
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  }
  return targets;
}

std::vector<udp::endpoint> broadcast_targets() {
  auto adapters = platform::adapter_addresses();
  // If the adapters cannot be listed, announcements still go to 255.255.255.255.
  return broadcast_targets_from(adapters ? *adapters : std::vector<platform::AdapterAddress>{});
}

std::vector<std::string> local_addresses_from(const std::vector<platform::AdapterAddress>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) {
    if (a.family != platform::AddressFamily::V4 || is_loopback(a.address) || is_link_local(a.address)) continue;
    out.push_back(a.address_text());
  }
  return out;
}

std::vector<std::string> local_addresses() {
  auto adapters = platform::adapter_addresses();
  // A failed query looks the same to the caller as a machine without usable addresses.
  if (!adapters) return {};
  return local_addresses_from(*adapters);
}

std::expected<DiscoveryResponder, NetError> DiscoveryResponder::open(const asio::any_io_executor& executor,
                                                                     const udp::endpoint& bind) {
  // A strand of its own, for the socket and the timer raced against it.
  udp::socket socket(asio::any_io_executor(asio::make_strand(executor)));
  std::error_code ec;
  // Captures ec by reference, so it reports the error of whichever step failed last.
  auto fail = [&] { return std::unexpected<NetError>(NetError::Io{IoError(ec)}); };
  if (socket.open(udp::v4(), ec); ec) return fail();
  // Address reuse only has an effect on the bind if it is set before it.
  if (socket.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail();
  if (socket.non_blocking(true, ec); ec) return fail();
  if (socket.bind(bind, ec); ec) return fail();
  // A refused broadcast option does not fail the setup: probes from single devices can be answered
  // without it.
  std::error_code ignored;
  socket.set_option(asio::socket_base::broadcast(true), ignored);
  return DiscoveryResponder(std::move(socket));
}

udp::endpoint DiscoveryResponder::local_endpoint() const {
  // On failure the result is a default endpoint with port 0 instead of an exception.
  std::error_code ec;
  return socket_.local_endpoint(ec);
}

asio::awaitable<void> DiscoveryResponder::run(BeaconSource beacon_info, TargetSource targets,
                                              std::chrono::steady_clock::duration interval) {
  // The receive and the tick are raced: both sides run on the socket's strand, whatever the caller's
  // executor is.
  auto serving = serve(std::move(beacon_info), std::move(targets), interval);
  // The spawned coroutine works on this object, so the responder must neither move nor die before
  // it ends; run_discovery keeps it in its own coroutine frame.
  co_await asio::co_spawn(socket_.get_executor(), std::move(serving), asio::use_awaitable);
}

asio::awaitable<void> DiscoveryResponder::serve(BeaconSource beacon_info, TargetSource targets,
                                                std::chrono::steady_clock::duration interval) {
  using namespace asio::experimental::awaitable_operators;
  // Errors come back as values instead of exceptions, so a failed receive or send does not end the
  // loop.
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

  std::array<std::uint8_t, discovery_receive_bytes> buffer{};
  asio::steady_timer timer(socket_.get_executor());
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Set again in each round to the same planned time, so a probe that ends the wait early does
    // not delay the next announcement.
    timer.expires_at(next_tick);
    udp::endpoint sender;
    // The first side to finish cancels the other; index 0 of the result means a datagram arrived,
    // index 1 that the tick is due.
    auto event = co_await (socket_.async_receive_from(asio::buffer(buffer), sender, tuple) || timer.async_wait(tuple));

    if (event.index() == 0) {
      auto [ec, n] = std::get<0>(event);
      if (ec) continue;
      auto probe = parse_beacon(ByteView(buffer.data(), n));
      // Only probes: our own announcements and other answers carry a payload.
      if (!probe || !probe->rest.empty()) continue;
      auto answer = encode_beacon(probe->id, beacon_info());
      if (!answer) continue;
      co_await socket_.async_send_to(asio::buffer(*answer), sender, tuple);
      continue;
    }

    auto now = std::chrono::steady_clock::now();
    // Counted from the planned time, not from now, so small delays do not add up. With a 3 s
    // interval, a tick due at 10 and handled at 10.1 is followed by 13. Handled at 14, 13 has
    // already passed and the next is 17, which gives one announcement after a long pause instead
    // of a burst.
    next_tick += interval;
    if (next_tick < now) next_tick = now + interval;
    auto announcement = encode_beacon(0, beacon_info());
    if (!announcement) continue;
    for (const auto& target : targets()) {
      // The result is dropped, so an unreachable target does not keep the announcement from the
      // ones after it.
      co_await socket_.async_send_to(asio::buffer(*announcement), target, tuple);
    }
  }
}

asio::awaitable<void> run_discovery(BeaconSource beacon_info, DiscoverySettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto responder = DiscoveryResponder::open(executor, settings.bind);
  if (!responder) {
    logger_for("pellix_host::server")->warn("discovery is not running: {}", responder.error());
    co_return;
  }
  co_await responder->run(std::move(beacon_info), std::move(settings.targets), settings.interval);
}

}  // namespace pellix::net
