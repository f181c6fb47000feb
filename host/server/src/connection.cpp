#include "pellix/host/server/connection.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pellix/host/core/deadline.h"
#include "pellix/host/core/drives.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/log_text.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/vault/vault.h"

namespace pellix::host {

namespace {

using net::ErrorCode;
using namespace asio::experimental::awaitable_operators;

// The reader names what it found as string "...", integer `...` or floating point `...`.
std::string redact_found_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
  while (i < text.size()) {
    if (starts("string \"")) {
      out += "string \"…\"";
      i += 8;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i += 1;
    } else if (starts("integer `") || starts("floating point `")) {
      auto tick = text.find('`', i);
      out.append(text.substr(i, tick - i + 1)).append("…`");
      auto close = text.find('`', tick + 1);
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// When the served vault's folder has gone, the errors its drive's absence causes say so instead.
asio::awaitable<HostError> explain_missing_drive(HostState& host, HostError error) {
  using K = HostError::Kind;
  if (error.kind() != K::NotFound && error.kind() != K::Denied && error.kind() != K::Io) co_return error;
  auto vault = co_await vault_served(host);
  if (!vault) co_return error;
  auto probe = [vault] { return vault->connected(); };
  auto present = co_await run_job(host, std::move(probe));
  if (!present || *present) co_return error;
  co_return HostError::unavailable(fmt::format("{} is not connected to the host right now", vault->name()));
}

// The handshake, given up when it takes longer than `limit`. The stream is dropped as soon as it fails,
// so its socket's operations are only cancelled: the device sees the close once the failure is logged.
asio::awaitable<std::error_code> handshake(DeviceStream& stream, std::chrono::steady_clock::duration limit) {
  auto shaking = stream.async_handshake(asio::experimental::as_tuple(asio::use_awaitable));
  auto deadline = Deadline::after(limit);
  auto expire = [&stream] { stream.cancel(); };
  auto shaken = co_await within(std::move(shaking), std::move(deadline), expire);
  if (!shaken) co_return std::make_error_code(std::errc::timed_out);
  co_return std::get<0>(*shaken);
}

// When to look again at the frame being read; none once it has kept the connection waiting longer
// than it may, or the connection has gone without signing in for longer than it may. Until its first
// byte comes, it is looked at as often as the shortest limit that byte would start.
std::optional<DeviceStream::Clock::time_point> next_look(const DeviceStream& stream, bool signed_in,
                                                         DeviceStream::Clock::time_point unsigned_since,
                                                         const ConnectionOptions& options) {
  auto now = DeviceStream::Clock::now();
  std::optional<DeviceStream::Clock::time_point> limit;
  if (auto first = stream.first_read())
    limit = signed_in ? stream.last_read() + options.stall_timeout : *first + options.frame_timeout;
  if (!signed_in) {
    auto sign_in_by = unsigned_since + options.idle_timeout;
    limit = limit ? std::min(*limit, sign_in_by) : sign_in_by;
  }
  if (limit && now >= *limit) return std::nullopt;
  auto look = now + (signed_in ? options.stall_timeout : options.frame_timeout);
  return limit ? std::min(*limit, look) : look;
}

// What a frame read looks at besides the socket. Once the frame has waited too long its socket is shut,
// so the read fails and the connection ends; and `cut` is set, for the parts of the read that wait on
// no socket.
struct FrameEnds {
  const bool& cut;
  const ConnectionCloser* closer = nullptr;  // closed to make room: the read is over too
  asio::cancellation_signal* room_wait = nullptr;  // emitted as either comes, to end a wait for room
};

struct FrameRead {
  std::uint8_t kind = 0;
  net::ByteView body;  // in the connection's body buffer, until the next frame
  std::optional<BodyReader> own_body;  // the body still to come, for a handler that reads it itself
  MemoryRoom::Held room;  // its body's share of the room before sign-in, given back once it is handled

  std::size_t length() const { return own_body ? own_body->length() : body.size(); }
};

asio::awaitable<std::error_code> read_exactly(DeviceStream& stream, std::span<std::uint8_t> into) {
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(into.data(), into.size()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  (void)got;
  co_return ec;
}

// A body before sign-in. Its first bytes are the connection's own; past them each piece takes its room
// just before it is read, so the room is held by bytes that came, not by lengths declared. The
// frame's deadline runs meanwhile: a body that finds no room in time ends the connection.
asio::awaitable<std::expected<net::ByteView, net::NetError>> read_body_in_room(DeviceStream& stream,
                                                                              net::RequestHeader header,
                                                                              net::BodyBuffer& buffer,
                                                                              MemoryRoom& room, MemoryRoom::Held& held,
                                                                              FrameEnds ends) {
  auto space = buffer.room(header.length);
  if (!space) co_return std::unexpected(std::move(space.error()));
  auto bytes = *space;
  std::size_t have = 0;
  while (have < header.length) {
    std::size_t next = std::min<std::size_t>(header.length, unsigned_own_body_bytes);
    if (have >= unsigned_own_body_bytes) {
      next = std::min<std::size_t>(header.length, have + unsigned_room_piece_bytes);
      auto piece = room.try_take(next - have);
      if (!piece && !ends.cut && !(ends.closer && ends.closer->closed)) {
        auto taking = room.take(next - have);
        piece = co_await asio::co_spawn(stream.get_executor(), std::move(taking),
                                        asio::bind_cancellation_slot(ends.room_wait->slot(), asio::use_awaitable));
      }
      if (!piece) {
        auto why = ends.cut ? std::make_error_code(std::errc::timed_out) : std::error_code(asio::error::operation_aborted);
        co_return std::unexpected(net::detail::read_failure(why));
      }
      held.add(std::move(*piece));
    }
    if (auto ec = co_await read_exactly(stream, bytes.subspan(have, next - have)))
      co_return std::unexpected(net::detail::read_failure(ec));
    have = next;
  }
  co_return net::ByteView(bytes.data(), header.length);
}

// One frame into the connection's buffers, but for a body its handler reads itself once the device
// has signed in. While it waits for the header nothing of the buffers is in use, so a quiet
// connection gives their memory back then; the timer's handler runs on the strand.
asio::awaitable<std::expected<FrameRead, net::NetError>> read_frame_into(DeviceStream& stream,
                                                                         std::shared_ptr<ConnectionBuffers> buffers,
                                                                         asio::steady_timer& quiet,
                                                                         std::chrono::steady_clock::duration release_after,
                                                                         const Deadline& deadline,
                                                                         std::shared_ptr<MemoryRoom> bodies,
                                                                         FrameEnds ends) {
  quiet.expires_after(release_after);
  quiet.async_wait([buffers](std::error_code ec) {
    if (!ec && buffers->waiting) buffers->release();
  });
  buffers->waiting = true;
  auto header = co_await net::read_request_header(stream);
  buffers->waiting = false;
  quiet.cancel();
  if (!header) co_return std::unexpected(std::move(header.error()));
  if (bodies && header->length > 0) {
    MemoryRoom::Held held;
    auto body = co_await read_body_in_room(stream, *header, buffers->body, *bodies, held, ends);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return FrameRead{header->kind, *body, std::nullopt, std::move(held)};
  }
  if (auto kind = opcode_of(header->kind); kind && !bodies && reads_own_body(*kind)) {
    auto room = buffers->body.room(header->length);
    if (!room) co_return std::unexpected(std::move(room.error()));
    co_return FrameRead{header->kind, {}, BodyReader(stream, *room, deadline), {}};
  }
  auto body = co_await net::read_request_body(stream, *header, buffers->body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return FrameRead{header->kind, *body, std::nullopt, {}};
}

// The next request frame, or the read's failure; `timed_out` tells a frame that took too long.
asio::awaitable<std::expected<FrameRead, net::NetError>> read_frame_in_time(DeviceStream& stream, bool signed_in,
                                                                            DeviceStream::Clock::time_point unsigned_since,
                                                                            const ConnectionOptions& options,
                                                                            std::shared_ptr<ConnectionBuffers> buffers,
                                                                            asio::steady_timer& quiet,
                                                                            std::shared_ptr<MemoryRoom> bodies,
                                                                            ConnectionCloser* closer,
                                                                            bool& timed_out) {
  stream.start_frame();
  // The deadline follows the frame's bytes as they come.
  Deadline deadline([&stream, signed_in, unsigned_since, &options] {
    return next_look(stream, signed_in, unsigned_since, options);
  });
  bool cut = false;
  // A body waiting for room before sign-in waits on no socket: the deadline and the closer end it.
  asio::cancellation_signal room_wait;
  auto expire = [&cut, &room_wait, &stream] {
    cut = true;
    stream.shut_both_ways();
    room_wait.emit(asio::cancellation_type::terminal);
  };
  struct Waiting {
    ConnectionCloser* closer;
    ~Waiting() {
      if (closer) closer->room_wait = nullptr;
    }
  } waiting{closer};
  if (closer) closer->room_wait = &room_wait;
  // A local, not a temporary: the read holds the room across its suspensions.
  if (signed_in) bodies.reset();
  auto read = read_frame_into(stream, std::move(buffers), quiet, options.buffer_release_after, deadline,
                              std::move(bodies), FrameEnds{cut, closer, &room_wait});
  auto frame = co_await within(std::move(read), deadline, expire);
  timed_out = !frame;
  if (!frame) co_return std::unexpected(net::detail::read_failure(std::make_error_code(std::errc::timed_out)));
  co_return std::move(*frame);
}

// Why the frames stopped, as the connection's end is logged.
void log_unread(const asio::ip::tcp::endpoint& peer, bool timed_out, bool signed_in,
                DeviceStream::Clock::time_point unsigned_since, const ConnectionOptions& options,
                const ConnectionCloser* closer) {
  auto log = logger(server_target);
  if (timed_out && !signed_in && DeviceStream::Clock::now() >= unsigned_since + options.idle_timeout)
    log->debug("connection from {} ended: it did not sign in in time", endpoint_text(peer));
  else if (timed_out)
    log->debug("connection from {} ended: no whole frame came in time", endpoint_text(peer));
  else if (closer && closer->closed)
    log->debug("connection from {} ended: closed to make room for another", endpoint_text(peer));
}

// One frame answered: its kind, the gate, then its handler, whose failure is the request's one error
// frame. Nothing is answered before the whole body is in: what a handler that reads its own left
// unread is read first, and a body that does not come leaves the frame unanswered.
asio::awaitable<std::expected<void, net::NetError>> answer_frame(DeviceStream& stream, const HostRef& host,
                                                                 Session& session, FrameRead& frame,
                                                                 ConnectionBuffers& buffers,
                                                                 const ConnectionOptions& options,
                                                                 std::optional<std::string>& traffic_key) {
  auto kind = opcode_of(frame.kind);
  if (!kind) {
    std::string unsupported(unsupported_text);  // named: the coroutine rule in runtime.h
    co_return co_await net::write_error_frame(stream, ErrorCode::Unsupported, std::move(unsupported));
  }
  if (!traffic_key && session.device) {
    traffic_key = session.device->token_hash;
    host->traffic.connection_opened(*traffic_key);
  }
  auto* own_body = frame.own_body ? &*frame.own_body : nullptr;
  const bool admitted = admit(*host, session, *kind);
  std::optional<HostError> failed;
  if (admitted) {
    Handler stand_in = options.handler_for ? options.handler_for(*kind) : nullptr;
    auto handled = co_await handle_request(stream, host, session, *kind, frame.body, buffers, stand_in, own_body);
    if (!handled) failed = std::move(handled.error());
  }
  if (own_body && !co_await own_body->read_rest()) co_return std::expected<void, net::NetError>{};
  if (!admitted) co_return co_await refuse_unadmitted(stream);
  if (!failed) co_return std::expected<void, net::NetError>{};
  auto error = co_await explain_missing_drive(*host, std::move(*failed));
  logger(server_target)->debug("{}", failure_log_line(*kind, error));
  co_return co_await net::write_error_frame(stream, wire_code(error), error.text());
}

}  // namespace

void ConnectionCloser::close() {
  asio::post(strand, [self = shared_from_this()] {
    self->closed = true;
    if (self->room_wait) self->room_wait->emit(asio::cancellation_type::terminal);
    if (!self->stream) return;
    self->stream->shut_both_ways();
    self->stream->cancel();
  });
}

net::ErrorCode wire_code(const HostError& error) {
  using K = HostError::Kind;
  switch (error.kind()) {
    case K::NotFound: return ErrorCode::NotFound;
    case K::Denied: return ErrorCode::Denied;
    case K::Exists: return ErrorCode::Exists;
    case K::NotEmpty: return ErrorCode::NotEmpty;
    case K::BadRequest: return ErrorCode::BadRequest;
    case K::Unauthenticated: return ErrorCode::Unauthenticated;
    case K::PairingRefused: return ErrorCode::PairingRefused;
    case K::Unavailable: return ErrorCode::Unavailable;
    case K::SignedOut: return ErrorCode::SignedOut;
    case K::Io: return ErrorCode::Io;
    case K::Proto:
      return error.proto_error()->kind() == net::ProtoError::Kind::UnsafePath ? ErrorCode::Denied
                                                                              : ErrorCode::BadRequest;
    case K::Net: return ErrorCode::BadRequest;
  }
  return ErrorCode::BadRequest;
}

std::string failure_log_line(Opcode kind, const HostError& error) {
  auto text = error.text();
  if (carries_secret(kind) && error.kind() == HostError::Kind::BadRequest && text.starts_with("request did not parse: "))
    text = redact_found_values(text);
  return fmt::format("{} failed: {}", opcode_name(kind), log_cut(text));
}

std::string address_text(const asio::ip::address& address) {
  // An IPv4 device on a dual-stack listener is the same device as over IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<void> serve_connection(HostRef host, net::ServerTlsConfig tls, asio::ip::tcp::socket socket,
                                       asio::ip::tcp::endpoint peer, ConnectionOptions options, Admitted admitted) {
  auto log = logger(server_target);
  auto unsigned_since = DeviceStream::Clock::now();
  DeviceStream stream(std::move(socket), *tls);
  stream.set_reply_stall_limit(options.stall_timeout);
  stream.set_device_look_interval(options.device_look_interval);
  // From here the accept loop may close the connection to make room, until the task ends.
  struct Closable {
    ConnectionCloser* closer;
    ~Closable() {
      if (closer) closer->stream = nullptr;
    }
  } closable{admitted.closer.get()};
  if (admitted.closer) {
    if (admitted.closer->closed) co_return;
    admitted.closer->stream = &stream;
  }
  if (auto ec = co_await handshake(stream, options.handshake_timeout)) {
    auto why = ec == std::errc::timed_out ? std::string("it did not finish in time") : ec.message();
    log->debug("tls handshake with {} failed: {}", endpoint_text(peer), why);
    co_return;
  }

  Session session;
  session.peer_address = address_text(peer.address());
  if (admitted.signed_in) session.signed_in = [told = admitted.signed_in, &session] { told(device_traffic_key(session)); };
  std::optional<std::string> traffic_key;
  std::optional<net::NetError> ended_by;
  // Shared with the release timer, whose last handler may run after this task has ended.
  auto buffers = std::make_shared<ConnectionBuffers>();
  asio::steady_timer quiet(stream.get_executor());
  bool signed_in = false;  // as the accept loop was last told
  std::optional<std::string> admitted_as;  // the device it was last told of
  for (;;) {
    bool timed_out = false;
    auto frame = co_await read_frame_in_time(stream, signed_in, unsigned_since, options, buffers, quiet,
                                             admitted.bodies, admitted.closer.get(), timed_out);
    std::expected<void, net::NetError> answered;
    if (frame) answered = co_await answer_frame(stream, host, session, *frame, *buffers, options, traffic_key);
    if (frame && frame->own_body && frame->own_body->failure()) {
      timed_out = frame->own_body->timed_out();
      frame = std::unexpected(*frame->own_body->failure());
    }
    if (!frame) {
      log_unread(peer, timed_out, signed_in, unsigned_since, options, admitted.closer.get());
      break;
    }
    buffers->body.done_with(frame->length());
    // Before sign-in a large body's memory goes back at once, and its room with it.
    if (!signed_in && frame->length() > unsigned_kept_body_bytes) buffers->body.release();
    frame->room.give_back();
    if (auto now_as = device_traffic_key(session); now_as != admitted_as) {
      if (!now_as) unsigned_since = DeviceStream::Clock::now();
      signed_in = now_as.has_value();
      admitted_as = now_as;
      if (admitted.signed_in) admitted.signed_in(std::move(now_as));
    }
    if (!answered) {
      ended_by = std::move(answered.error());
      break;
    }
  }

  if (traffic_key) host->traffic.connection_closed(*traffic_key);
  if (ended_by) log->debug("connection from {} ended: {}", endpoint_text(peer), log_cut(ended_by->text()));
}

}  // namespace pellix::host
