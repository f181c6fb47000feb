#include "pellix/host/server/server.h"

#include <algorithm>
#include <cerrno>
#include <map>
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
#include "pellix/host/core/freed_memory.h"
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

// The connections the accept loop has let in and not seen end, by remote address, and which of them
// have not signed in. Connections end and sign in on their own strands, so the counts sit behind a
// mutex of their own.
class Admission : public std::enable_shared_from_this<Admission> {
public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t per_address;
    std::size_t total;
    std::size_t unsigned_per_address;
    std::size_t unsigned_total;
    std::size_t per_device;
  };

  explicit Admission(Limits limits) : limits_(limits) {}

private:
  // One connection's entry; its fields are guarded by the admission's mutex.
  struct Ticket {
    std::string address;
    std::shared_ptr<ConnectionCloser> closer;
    std::uint64_t order = 0;  // among those not signed in, or among the spare: smaller is older
    std::optional<std::string> device;  // signed in as this device
    bool spare = false;  // past its device's share: closed first when room is needed
    bool counted = true;  // false once closed to make room: its place is free already
  };

public:
  // Holds one connection's place until it ends.
  class Place {
  public:
    Place(std::shared_ptr<Admission> from, std::shared_ptr<Ticket> ticket)
        : from_(std::move(from)), ticket_(std::move(ticket)) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (from_) from_->leave(*ticket_);
    }
    std::function<void(std::optional<std::string>)> sign_in_hook() const {
      return [from = from_, ticket = ticket_](std::optional<std::string> device) {
        from->signed_in(ticket, std::move(device));
      };
    }

  private:
    std::shared_ptr<Admission> from_;
    std::shared_ptr<Ticket> ticket_;
  };

  // A place, or the WARN line to write for a refusal (empty when this address was warned about
  // within the minute). To make room, a connection may be closed: the first of this address not
  // signed in when the address holds its share of those, the first of all not signed in when they
  // hold theirs; when the host is full, a device's spare connection before any still signing in, so
  // that one device's places past its share never cost another device its sign-in.
  std::variant<Place, std::string> enter(const asio::ip::address& peer, std::shared_ptr<ConnectionCloser> closer) {
    auto address = peer.to_string();
    std::shared_ptr<ConnectionCloser> to_close;
    std::string refusal;
    {
      std::lock_guard lock(mutex_);
      auto& held = held_[address];
      if (held >= limits_.per_address) {
        refusal = fmt::format("refused a connection from {}: {} connections from there are open already", address, held);
      } else if (unsigned_of(address) >= limits_.unsigned_per_address) {
        to_close = close_waiting(&address);
      } else if (waiting_.size() >= limits_.unsigned_total) {
        to_close = close_waiting(nullptr);
      } else if (total_ >= limits_.total) {
        to_close = close_spare();
        if (!to_close) to_close = close_waiting(nullptr);
        if (!to_close)
          refusal = fmt::format("refused a connection from {}: the host holds {} connections, as many as it takes",
                                address, total_);
      }
      if (refusal.empty()) {
        auto ticket = std::make_shared<Ticket>(Ticket{address, std::move(closer), next_order_++, std::nullopt, false, true});
        ++held_[address];
        ++total_;
        waiting_.emplace(ticket->order, ticket);
        if (to_close) to_close->close();
        return Place(shared_from_this(), std::move(ticket));
      }
      if (held == 0) held_.erase(address);
      auto now = Clock::now();
      std::erase_if(warned_, [&](const auto& entry) { return now - entry.second >= warning_interval; });
      if (!warned_.emplace(address, now).second) refusal.clear();
    }
    return refusal;
  }

private:
  static constexpr std::chrono::minutes warning_interval{1};

  std::size_t unsigned_of(const std::string& address) const {
    std::size_t n = 0;
    for (const auto& [order, ticket] : waiting_) n += ticket->address == address;
    return n;
  }

  // Frees the place of the oldest connection not signed in (of `address` when given) and answers its
  // closer; none when there is no such connection.
  std::shared_ptr<ConnectionCloser> close_waiting(const std::string* address) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      auto ticket = it->second;
      if (address && ticket->address != *address) continue;
      waiting_.erase(it);
      ticket->counted = false;
      drop(ticket->address);
      return ticket->closer;
    }
    return nullptr;
  }

  // The same for the oldest spare connection of a device past its share.
  std::shared_ptr<ConnectionCloser> close_spare() {
    if (spare_.empty()) return nullptr;
    auto ticket = spare_.begin()->second;
    spare_.erase(spare_.begin());
    ticket->counted = false;
    drop(ticket->address);
    return ticket->closer;
  }

  // Takes the ticket out of its device's places: a spare one from the spare, one within the share
  // making room there for the device's oldest spare one.
  void leave_device(Ticket& ticket) {
    if (!ticket.device) return;
    auto device = *std::exchange(ticket.device, std::nullopt);
    if (std::exchange(ticket.spare, false)) {
      spare_.erase(ticket.order);
      return;
    }
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->second->device != device) continue;
      it->second->spare = false;
      spare_.erase(it);
      return;
    }
    if (auto found = within_.find(device); found != within_.end() && --found->second == 0) within_.erase(found);
  }

  void join_device(const std::shared_ptr<Ticket>& ticket, std::string device) {
    auto& within = within_[device];
    ticket->device = std::move(device);
    if (within < limits_.per_device) {
      ++within;
      return;
    }
    ticket->spare = true;
    ticket->order = next_order_++;
    spare_.emplace(ticket->order, ticket);
  }

  void drop(const std::string& address) {
    --total_;
    if (auto found = held_.find(address); found != held_.end() && --found->second == 0) held_.erase(found);
  }

  void signed_in(const std::shared_ptr<Ticket>& ticket, std::optional<std::string> device) {
    std::lock_guard lock(mutex_);
    if (!ticket->counted || ticket->device == device) return;
    if (ticket->device)
      leave_device(*ticket);
    else
      waiting_.erase(ticket->order);
    if (device) {
      join_device(ticket, std::move(*device));
    } else {
      // Back among those not signed in, as the newest; it may stay over the share until room is made.
      ticket->order = next_order_++;
      waiting_.emplace(ticket->order, ticket);
    }
  }

  void leave(Ticket& ticket) {
    std::lock_guard lock(mutex_);
    if (!ticket.counted) return;
    if (ticket.device)
      leave_device(ticket);
    else
      waiting_.erase(ticket.order);
    drop(ticket.address);
  }

  const Limits limits_;
  std::mutex mutex_;
  std::size_t total_ = 0;                                  // guarded by mutex_
  std::unordered_map<std::string, std::size_t> held_;      // guarded by mutex_
  std::map<std::uint64_t, std::shared_ptr<Ticket>> waiting_;  // not signed in, oldest first; guarded by mutex_
  std::map<std::uint64_t, std::shared_ptr<Ticket>> spare_;    // past their device's share, oldest first; guarded by mutex_
  std::unordered_map<std::string, std::size_t> within_;     // signed in within their device's share; guarded by mutex_
  std::uint64_t next_order_ = 0;                           // guarded by mutex_
  std::unordered_map<std::string, Clock::time_point> warned_;  // guarded by mutex_
};

// The connection's task, holding its place until the connection ends.
asio::awaitable<void> serve_admitted(Admission::Place place, HostRef host, net::ServerTlsConfig tls,
                                     tcp::socket socket, tcp::endpoint peer, ConnectionOptions options,
                                     Admitted admitted) {
  admitted.signed_in = place.sign_in_hook();
  auto timers = host->executor;
  auto& pool = host->blocking;
  co_await serve_connection(std::move(host), std::move(tls), std::move(socket), peer, options, std::move(admitted));
  transfer_ended(timers, pool);
}

}  // namespace

std::size_t default_connection_limit(std::uint64_t open_files) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(open_files / 4 * 3, 1, most_connections));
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
  const auto& limits = options.connection;
  auto total = limits.total_limit.value_or(default_connection_limit(platform::open_file_limit()));
  auto admission = std::make_shared<Admission>(Admission::Limits{
      limits.per_address_limit, total, std::min(limits.unsigned_per_address_limit, limits.per_address_limit),
      std::max<std::size_t>(total / unsigned_share_divisor, 1), std::max<std::size_t>(limits.per_device_limit, 1)});
  auto bodies = std::make_shared<MemoryRoom>(limits.unsigned_body_limit);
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
    auto closer = std::make_shared<ConnectionCloser>(socket.get_executor());
    auto entered = admission->enter(peer.address(), closer);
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
                                   peer, options.connection, Admitted{{}, std::move(closer), bodies}));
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
