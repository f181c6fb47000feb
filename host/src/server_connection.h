#pragma once
// The task of one device connection, from the TLS handshake to the end: requests read and answered
// strictly one after another, the device looked up again before every request, the access gate, and
// every failed request answered with one error frame while the connection goes on.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "pellix/host/errors.h"
#include "pellix/host/server_dispatch.h"
#include "pellix/host/state.h"
#include "pellix/net/errors.h"
#include "pellix/net/tls.h"

namespace pellix::host {

// A peer that connects and never finishes its handshake would hold a task and a descriptor forever.
inline constexpr std::chrono::seconds handshake_time_limit{30};

struct ConnectionOptions {
  std::chrono::steady_clock::duration handshake_timeout = handshake_time_limit;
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
