/*
 * Binds the TLS listener, accepts device connections and turns the end of sharing into one message
 * for the user. start_sharing drives it: bind_server prepares the socket, then run_server starts
 * the background tasks and loops over accepts. Each accepted socket is handed to serve_connection
 * as its own task. The loop ends only on an accept error that is not transient, and that error
 * travels back to start_sharing as its return value.
 */
#include "pellix/host/server.h"

#include <cerrno>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pellix/host/convert.h"
#include "pellix/host/log.h"
#include "pellix/host/registry.h"
#include "pellix/host/runtime.h"

namespace pellix::host {

namespace {

using asio::ip::tcp;

// An error number of the operating system, in whichever category Asio or the library reported it.
bool is_os_error(const std::error_code& ec) {
  // A number is an errno only within these categories. Asio's misc category has its own value 1,
  // already_open, which would otherwise pass for EPERM.
  return ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
         ec.category() == std::generic_category();
}

// Out of descriptors or memory: the accept loop pauses on these, because retrying at once would
// most likely fail the same way.
bool resources_exhausted(const std::error_code& ec) {
  if (!is_os_error(ec)) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

net::BeaconInfo beacon_of(HostState& host) {
  return beacon_info(host);
}

}  // namespace

bool is_transient_accept_error(const std::error_code& ec) {
  if (resources_exhausted(ec)) return true;
  if (!is_os_error(ec)) return false;
  switch (ec.value()) {
    // A connection that failed before it was taken; Linux hands its pending error to accept.
    case ECONNABORTED:
    case EPROTO:
    // Linux also reports this from accept when firewall rules forbid the connection.
    case EPERM:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET: return true;
    default: return false;
  }
}

std::string sharing_problem(const HostError& error, std::uint16_t port) {
  // io_error() gives null for errors of another kind, which then get the general text below.
  if (auto* io = error.io_error(); io && is_os_error(io->code) && io->code.value() == EADDRINUSE)
    return fmt::format("Port {} is already taken. Another copy of Pellix Host is probably already running.", port);
  return fmt::format("Sharing stopped: {}", error.text());
}

// Gives a listener that is already listening, or the first error met. On an early return the local
// acceptor closes its socket, so a failed attempt does not keep the port.
std::expected<BoundServer, HostError> bind_server(const HostRef& host, std::uint16_t port,
                                                  const asio::ip::address& address) {
  // Done before the socket is opened, so a bad identity fails without touching the port.
  auto tls = net::server_tls_config(host->identity);
  if (!tls) return std::unexpected(HostError::bad_request(fmt::format("could not start TLS: {}", tls.error().text())));

  tcp::acceptor listener(host->executor);
  tcp::endpoint endpoint(address, port);
  std::error_code ec;
  if (listener.open(endpoint.protocol(), ec); ec) return std::unexpected(HostError::io(ec));
  // Lets the host start again at once after it ended with connections still closing.
  if (listener.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(HostError::io(ec));
  if (listener.bind(endpoint, ec); ec) return std::unexpected(HostError::io(ec));
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(HostError::io(ec));
  // Read back from the socket because port 0 lets the system choose; the log then shows the real
  // port.
  auto local = listener.local_endpoint(ec);
  if (ec) return std::unexpected(HostError::io(ec));
  return BoundServer{std::move(listener), local, std::move(*tls), host};
}

// Logs what the converter setup found, then starts a measurement if a usable one is not stored
// yet. It runs as a task of its own, so accepting does not wait for it.
asio::awaitable<void> detect_converter(HostRef host) {
  auto setup = co_await converter_setup(*host);
  auto log = logger(server_target);
  if (!setup.routes.empty()) {
    log->info("video can be converted on {}", encoder_display_name(setup.routes.front()));
  } else if (setup.ffmpeg) {
    log->info("ffmpeg is here but nothing can convert with it");
  } else {
    log->info("no ffmpeg here, so video is not converted");
  }
  if (!setup.ffmpeg || setup.routes.empty() || !ffmpeg_known(host->converter)) co_return;
  auto measured = stored_measurement(host->converter);
  // A stored measurement is kept only when its settings value is above 1; with 0, 1 or no
  // measurement a new one is started.
  if (!measured || measured->settings <= 1) spawn_conversion_measurement(host);
}

// Takes over the bound server and returns only when accepting has failed for good. Closing the
// listener has that effect too, since an aborted accept is not in the transient list.
asio::awaitable<HostError> run_server(BoundServer server, SharingOptions options) {
  auto host = server.host;
  start_scanning(host);
  spawn_vault_watch(host);
  spawn(host->executor, detect_converter(host));
  if (options.discovery) {
    spawn(host->executor, net::run_discovery([host] { return beacon_of(*host); }, *options.discovery));
  }

  auto log = logger(server_target);
  bool failing = false;
  for (;;) {
    // Each connection runs on a strand of its own.
    tcp::socket socket(asio::any_io_executor(asio::make_strand(host->executor)));
    // as_tuple delivers the error as a value, so a failed accept does not throw out of the loop.
    auto [ec] = co_await server.listener.async_accept(socket, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!is_transient_accept_error(ec)) {
        std::error_code ignored;
        server.listener.close(ignored);
        co_return HostError::io(ec);
      }
      // A peer can exhaust descriptors just by opening sockets; that must not end sharing.
      if (!failing) log->warn("could not accept a connection: {}; trying again", ec.message());
      // Set until the next successful accept, so a run of failures logs one warning and not one
      // per attempt.
      failing = true;
      // The waiting connection stays queued while descriptors are short, so without the pause this
      // loop would spin. Other transient errors are retried at once.
      if (resources_exhausted(ec)) {
        asio::steady_timer pause(host->executor, accept_retry_pause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    failing = false;
    net::tune_stream(socket);
    // The peer may have gone already. The error is not looked at, and the task then gets a default
    // endpoint.
    std::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    // Fetched first, because the order in which arguments are evaluated is unspecified and the
    // socket is moved from in the same call.
    auto executor = socket.get_executor();
    spawn(executor, serve_connection(host, server.tls, std::move(socket), peer, options.connection));
  }
}

// Runs one whole sharing session. Whether binding fails or the accept loop ends, stopped holds the
// reason, and both paths share the same log line and report.
asio::awaitable<void> start_sharing(HostRef host, std::shared_ptr<std::atomic<bool>> serving,
                                    std::function<void(std::string)> report_problem, std::uint16_t port,
                                    SharingOptions options) {
  auto log = logger(sharing_target);
  std::optional<HostError> stopped;
  auto bound = bind_server(host, port, options.bind_address);
  if (!bound) {
    stopped = std::move(bound.error());
  } else {
    // Set only once the port is bound and listening, so the flag does not show true for a failed
    // start.
    serving->store(true);
    log->info("serving on {}", endpoint_text(bound->local_address));
    stopped = co_await run_server(std::move(*bound), std::move(options));
  }
  serving->store(false);
  auto problem = sharing_problem(*stopped, port);
  log->error("{}", problem);
  report_problem(std::move(problem));
}

}  // namespace pellix::host
