#pragma once
// The task of one device connection, from the TLS handshake to the end: requests read and answered
// strictly one after another, the device looked up again before every request, the access gate, and
// every failed request answered with one error frame while the connection goes on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/net/errors.h"
#include "pellix/net/tls.h"

namespace pellix::host {

struct ConnectionOptions {
  std::chrono::steady_clock::duration handshake_timeout = handshake_time_limit;
  // Before sign-in: a frame comes whole within `frame_timeout` of its first byte, and a connection
  // that has not signed in `idle_timeout` after it was accepted (or lost its device) is closed,
  // whatever it sent meanwhile (a device waiting for its user to type a PIN pairs well within that).
  std::chrono::steady_clock::duration frame_timeout = frame_time_limit;
  std::chrono::steady_clock::duration idle_timeout = idle_time_limit;
  // After sign-in: a frame whose bytes stop coming for this long ends the connection. Large chunks on
  // a slow link take long, but they keep coming.
  std::chrono::steady_clock::duration stall_timeout = stall_time_limit;
  // While a long reply goes out, how often the host looks whether its device has gone or stalled.
  std::chrono::steady_clock::duration device_look_interval = reply_device_look_interval;
  // What the accept loop admits at once: from one address, and in all (none: a share of the
  // open-file limit, leaving room for files).
  std::size_t per_address_limit = connections_per_address;
  std::optional<std::size_t> total_limit;
  std::size_t unsigned_per_address_limit = unsigned_connections_per_address;
  std::size_t per_device_limit = connections_per_device;
  std::size_t unsigned_body_limit = unsigned_body_bytes;
  std::chrono::steady_clock::duration buffer_release_after = buffer_release_time;
  // For tests: where this gives a handler for a kind, that handler serves the kind in place of its own,
  // so that a handler can fail as no real one does.
  Handler (*handler_for)(Opcode) = nullptr;
};

// Lets the accept loop close a connection that has not signed in, from any thread: the close runs on
// the connection's strand, where its socket lives.
struct ConnectionCloser : std::enable_shared_from_this<ConnectionCloser> {
  explicit ConnectionCloser(asio::any_io_executor s) : strand(std::move(s)) {}
  void close();

  asio::any_io_executor strand;
  DeviceStream* stream = nullptr;  // on the strand only; none before the task runs and after it
  bool closed = false;                      // on the strand only
  asio::cancellation_signal* room_wait = nullptr;  // on the strand only: a body's wait for room
};

// What a connection shares with the accept loop that let it in.
struct Admitted {
  // Told the device's key when the connection gains a device or changes it, and none when it loses it.
  std::function<void(std::optional<std::string>)> signed_in;
  std::shared_ptr<ConnectionCloser> closer;
  std::shared_ptr<MemoryRoom> bodies;  // request bodies of the connections that have not signed in
};

asio::awaitable<void> serve_connection(HostRef host, net::ServerTlsConfig tls, asio::ip::tcp::socket socket,
                                       asio::ip::tcp::endpoint peer, ConnectionOptions options = {},
                                       Admitted admitted = {});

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
