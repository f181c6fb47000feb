#include "pellix/host/server/server.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/platform/limits.h"

namespace pellix::host {

namespace {

using asio::ip::tcp;

// An error number of the operating system, in whichever category Asio or the library reported it.
bool is_os_error(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
         ec.category() == std::generic_category();
}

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

// The connections the accept loop has let in and not seen end, by remote address. Connections end on
// their own strands, so the counts sit behind a mutex of their own.
class Admission : public std::enable_shared_from_this<Admission> {
public:
  using Clock = std::chrono::steady_clock;

  Admission(std::size_t per_address, std::size_t total) : per_address_(per_address), total_limit_(total) {}

  // Holds one connection's place until it ends.
  class Place {
  public:
    Place(std::shared_ptr<Admission> from, std::string address) : from_(std::move(from)), address_(std::move(address)) {}
    Place(Place&& other) noexcept : from_(std::move(other.from_)), address_(std::move(other.address_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (from_) from_->leave(address_);
    }

  private:
    std::shared_ptr<Admission> from_;
    std::string address_;
  };

  // A place, or the WARN line to write for a refusal (empty when this address was warned about
  // within the minute).
  std::variant<Place, std::string> enter(const asio::ip::address& peer) {
    auto address = peer.to_string();
    std::lock_guard lock(mutex_);
    auto& held = held_[address];
    std::string refusal;
    if (held >= per_address_) {
      refusal = fmt::format("refused a connection from {}: {} connections from there are open already", address, held);
    } else if (total_ >= total_limit_) {
      refusal = fmt::format("refused a connection from {}: the host holds {} connections, as many as it takes", address,
                            total_);
    } else {
      ++held;
      ++total_;
      return Place(shared_from_this(), std::move(address));
    }
    if (held == 0) held_.erase(address);
    auto now = Clock::now();
    std::erase_if(warned_, [&](const auto& entry) { return now - entry.second >= warning_interval; });
    if (!warned_.emplace(address, now).second) refusal.clear();
    return refusal;
  }

private:
  static constexpr std::chrono::minutes warning_interval{1};

  void leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    --total_;
    if (auto found = held_.find(address); found != held_.end() && --found->second == 0) held_.erase(found);
  }

  const std::size_t per_address_;
  const std::size_t total_limit_;
  std::mutex mutex_;
  std::size_t total_ = 0;                                  // guarded by mutex_
  std::unordered_map<std::string, std::size_t> held_;      // guarded by mutex_
  std::unordered_map<std::string, Clock::time_point> warned_;  // guarded by mutex_
};

// The connection's task, holding its place until the connection ends.
asio::awaitable<void> serve_admitted([[maybe_unused]] Admission::Place place, HostRef host, net::ServerTlsConfig tls, tcp::socket socket,
                                     tcp::endpoint peer, ConnectionOptions options) {
  co_await serve_connection(std::move(host), std::move(tls), std::move(socket), peer, options);
}

}  // namespace

std::size_t default_connection_limit(std::uint64_t open_files) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(open_files / 4 * 3, 1));
}

bool is_transient_accept_error(const std::error_code& ec) {
  if (resources_exhausted(ec)) return true;
  if (!is_os_error(ec)) return false;
  switch (ec.value()) {
    // A connection that failed before it was taken; Linux hands its pending error to accept.
    case ECONNABORTED:
    case EPROTO:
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
  if (auto* io = error.io_error(); io && is_os_error(io->code) && io->code.value() == EADDRINUSE)
    return fmt::format("Port {} is already taken. Another copy of Pellix Host is probably already running.", port);
  return fmt::format("Sharing stopped: {}", error.text());
}

std::expected<BoundServer, HostError> bind_server(const HostRef& host, std::uint16_t port,
                                                  const asio::ip::address& address) {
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
  auto local = listener.local_endpoint(ec);
  if (ec) return std::unexpected(HostError::io(ec));
  return BoundServer{std::move(listener), local, std::move(*tls), host};
}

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
  if (!measured || measured->settings <= 1) spawn_conversion_measurement(host);
}

asio::awaitable<HostError> run_server(BoundServer server, SharingOptions options) {
  auto host = server.host;
  start_scanning(host);
  spawn_vault_watch(host);
  spawn(host->executor, detect_converter(host));
  if (options.discovery) {
    spawn(host->executor, net::run_discovery([host] { return beacon_of(*host); }, *options.discovery));
  }

  auto log = logger(server_target);
  auto total = options.connection.total_limit.value_or(default_connection_limit(platform::open_file_limit()));
  auto admission = std::make_shared<Admission>(options.connection.per_address_limit, total);
  bool failing = false;
  for (;;) {
    // Each connection runs on a strand of its own.
    tcp::socket socket(asio::any_io_executor(asio::make_strand(host->executor)));
    auto [ec] = co_await server.listener.async_accept(socket, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!is_transient_accept_error(ec)) {
        std::error_code ignored;
        server.listener.close(ignored);
        co_return HostError::io(ec);
      }
      // A peer can exhaust descriptors just by opening sockets; that must not end sharing.
      if (!failing) log->warn("could not accept a connection: {}; trying again", ec.message());
      failing = true;
      if (resources_exhausted(ec)) {
        asio::steady_timer pause(host->executor, accept_retry_pause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    failing = false;
    std::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    auto entered = admission->enter(peer.address());
    if (auto* refusal = std::get_if<std::string>(&entered)) {
      // Closed at once: a refused connection costs nothing beyond its accept.
      std::error_code ignored;
      socket.close(ignored);
      if (!refusal->empty()) log->warn("{}", *refusal);
      continue;
    }
    net::tune_stream(socket);
    auto executor = socket.get_executor();
    spawn(executor, serve_admitted(std::move(std::get<Admission::Place>(entered)), host, server.tls, std::move(socket),
                                   peer, options.connection));
  }
}

asio::awaitable<void> start_sharing(HostRef host, std::shared_ptr<std::atomic<bool>> serving,
                                    std::function<void(std::string)> report_problem, std::uint16_t port,
                                    SharingOptions options) {
  auto log = logger(sharing_target);
  std::optional<HostError> stopped;
  auto bound = bind_server(host, port, options.bind_address);
  if (!bound) {
    stopped = std::move(bound.error());
  } else {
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
