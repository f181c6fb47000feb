#pragma once
// Sharing: the task that makes the host reachable by devices. It builds the TLS server configuration,
// binds the listener, marks sharing as running, starts the background tasks that belong to sharing
// and accepts connections, one task each, until the listener itself fails.
//
//   spawn(rt.executor(), start_sharing(host, serving, [problem](std::string text) { problem->set(text); },
//                                      port));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/connection.h"
#include "pellix/net/discovery.h"
#include "pellix/net/tls.h"

namespace pellix::host {

inline constexpr std::string_view sharing_target = "pellix_host_lib";
// How long the accept loop rests after the system ran out of descriptors or memory.
inline constexpr std::chrono::milliseconds accept_retry_pause{100};

// What the program leaves at its defaults and tests choose: where to listen, the handshake limit,
// and the discovery responder's socket and targets (none: no responder).
struct SharingOptions {
  asio::ip::address bind_address = asio::ip::address_v4::any();
  ConnectionOptions connection;
  std::optional<net::DiscoverySettings> discovery = net::DiscoverySettings{};
};

struct BoundServer {
  asio::ip::tcp::acceptor listener;
  asio::ip::tcp::endpoint local_address;
  net::ServerTlsConfig tls;
  HostRef host;
};

// Runs for the life of the process unless binding or accepting fails; then `serving` turns false and
// `report_problem` receives the text the dashboard shows. The report stores it under "problem lock".
asio::awaitable<void> start_sharing(HostRef host, std::shared_ptr<std::atomic<bool>> serving,
                                    std::function<void(std::string)> report_problem, std::uint16_t port,
                                    SharingOptions options = {});

std::expected<BoundServer, HostError> bind_server(const HostRef& host, std::uint16_t port,
                                                  const asio::ip::address& address = asio::ip::address_v4::any());
// Starts the background tasks, then accepts; returns only with the error that ended the listener.
asio::awaitable<HostError> run_server(BoundServer server, SharingOptions options = {});
// Finds the converter once and measures the machine when no usable measurement is stored.
asio::awaitable<void> detect_converter(HostRef host);

// Connections held at once when no total is given: three quarters of the open-file limit, so that a
// quarter stays for the files those connections, the library and the conversions open, and never
// more than most_connections.
std::size_t default_connection_limit(std::uint64_t open_files);
// The problem text for the error that ended sharing.
std::string sharing_problem(const HostError& error, std::uint16_t port);
// Accept failures that say nothing about the listener itself: the next accept may well succeed.
bool is_transient_accept_error(const std::error_code& ec);

}  // namespace pellix::host
