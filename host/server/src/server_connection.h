#pragma once
// The task of one device connection, from the TLS handshake to the end: requests read and answered
// strictly one after another, the device looked up again before every request, the access gate, and
// every failed request answered with one error frame while the connection goes on.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/server_dispatch.h"
#include "pellix/net/errors.h"
#include "pellix/net/tls.h"

namespace pellix::host {

// A peer that connects and never finishes its handshake would hold a task and a descriptor forever;
// so would one that starts a frame and never ends it, or one that never signs in.
inline constexpr std::chrono::seconds handshake_time_limit{30};
inline constexpr std::chrono::seconds frame_time_limit{30};
inline constexpr std::chrono::minutes idle_time_limit{5};
inline constexpr std::chrono::seconds stall_time_limit{60};
// Connections held at once from one address.
inline constexpr std::size_t connections_per_address = 64;

// How long a connection may wait for its next request before the memory it keeps for requests goes
// back to the system.
inline constexpr std::chrono::seconds buffer_release_time{2};

struct ConnectionOptions {
  std::chrono::steady_clock::duration handshake_timeout = handshake_time_limit;
  // Before sign-in: a frame comes whole within `frame_timeout` of its first byte, and a connection
  // with no frame for `idle_timeout` is closed (a device waiting for its user to type a PIN sends
  // PairFinish well within that).
  std::chrono::steady_clock::duration frame_timeout = frame_time_limit;
  std::chrono::steady_clock::duration idle_timeout = idle_time_limit;
  // After sign-in: a frame whose bytes stop coming for this long ends the connection. Large chunks on
  // a slow link take long, but they keep coming.
  std::chrono::steady_clock::duration stall_timeout = stall_time_limit;
  // What the accept loop admits at once: from one address, and in all (none: a share of the
  // open-file limit, leaving room for files).
  std::size_t per_address_limit = connections_per_address;
  std::optional<std::size_t> total_limit;
  std::chrono::steady_clock::duration buffer_release_after = buffer_release_time;
  // For tests: where this gives a handler for a kind, that handler serves the kind in place of its own,
  // so that a handler can fail as no real one does.
  Handler (*handler_for)(Opcode) = nullptr;
};

asio::awaitable<void> serve_connection(HostRef host, net::ServerTlsConfig tls, asio::ip::tcp::socket socket,
                                       asio::ip::tcp::endpoint peer, ConnectionOptions options = {});

// The WireError code a device receives for a host error.
net::ErrorCode wire_code(const HostError& error);
// The DEBUG line of a failed request. A body refused for a kind that carries a token, a PIN or a
// proof shows the reader's fault without the values it found.
std::string failure_log_line(Opcode kind, const HostError& error);
// The address as text; an IPv4 address mapped into IPv6 as plain IPv4.
std::string address_text(const asio::ip::address& address);
// "address:port", the IPv6 address in brackets.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace pellix::host
