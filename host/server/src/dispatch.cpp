/*
 * Routes each request through one constant table that gives a kind its handler and its rules:
 * whether sign-in comes first, whether parse errors are logged with their values hidden, and who
 * reads the body. A kind byte has to pass opcode_of before anything else, since the other lookups
 * index the table unchecked. admit renews the session's device and applies the access rule, and
 * handle_request runs the handler and turns what it throws into an error result. The stream's
 * count of written bytes decides whether a failure can still be answered with an error frame or
 * has to end the connection.
 */
#include "pellix/host/server/dispatch.h"

#include <algorithm>
#include <array>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "pellix/host/core/config.h"
#include "pellix/host/core/freed_memory.h"
#include "pellix/host/core/registry.h"

namespace pellix::host {

namespace {

// Whether a kind is served before the connection has signed in.
enum class Open : bool { after_sign_in, before_sign_in };
// A secret body's parse errors are logged with the values they found hidden.
enum class Body : bool { plain, secret };
// A body the handler reads itself as it arrives (an upload's chunk, into the vault), instead of one
// read whole before the handler runs.
enum class Streams : bool { no, into_handler };

// `streams` comes last and has a default, so a row names it only when its handler reads the body
// itself.
struct Kind {
  Opcode opcode;
  std::string_view name;
  Handler handler;
  Open open;
  Body body;
  Streams streams = Streams::no;
};

// One row per kind, at its kind byte - 1.
constexpr auto kinds = std::to_array<Kind>({
    {Opcode::Ping, "Ping", handle_ping, Open::before_sign_in, Body::plain},
    {Opcode::Hello, "Hello", handle_hello, Open::before_sign_in, Body::plain},
    {Opcode::PairBegin, "PairBegin", handle_pair_begin, Open::before_sign_in, Body::plain},
    {Opcode::PairFinish, "PairFinish", handle_pair_finish, Open::before_sign_in, Body::secret},
    {Opcode::Auth, "Auth", handle_auth, Open::before_sign_in, Body::secret},
    {Opcode::List, "List", handle_list, Open::after_sign_in, Body::plain},
    {Opcode::Stat, "Stat", handle_stat, Open::after_sign_in, Body::plain},
    {Opcode::Read, "Read", handle_read, Open::after_sign_in, Body::plain},
    {Opcode::ReadBatch, "ReadBatch", handle_read_batch, Open::after_sign_in, Body::plain},
    {Opcode::WriteBegin, "WriteBegin", handle_write_begin, Open::after_sign_in, Body::plain},
    {Opcode::WriteChunk, "WriteChunk", handle_write_chunk, Open::after_sign_in, Body::plain, Streams::into_handler},
    {Opcode::WriteCommit, "WriteCommit", handle_write_commit, Open::after_sign_in, Body::plain},
    {Opcode::WriteAbort, "WriteAbort", handle_write_abort, Open::after_sign_in, Body::plain},
    {Opcode::Mkdir, "Mkdir", handle_mkdir, Open::after_sign_in, Body::plain},
    {Opcode::Rename, "Rename", handle_rename, Open::after_sign_in, Body::plain},
    {Opcode::Remove, "Remove", handle_remove, Open::after_sign_in, Body::plain},
    {Opcode::Space, "Space", handle_space, Open::after_sign_in, Body::plain},
    {Opcode::Copy, "Copy", handle_copy, Open::after_sign_in, Body::plain},
    {Opcode::Watch, "Watch", handle_watch, Open::after_sign_in, Body::plain},
    {Opcode::Library, "Library", handle_library, Open::after_sign_in, Body::plain},
    {Opcode::LibraryArt, "LibraryArt", handle_library_art, Open::after_sign_in, Body::plain},
    {Opcode::Progress, "Progress", handle_progress, Open::after_sign_in, Body::plain},
    {Opcode::Unpair, "Unpair", handle_unpair, Open::after_sign_in, Body::plain},
    {Opcode::Collections, "Collections", handle_collections, Open::after_sign_in, Body::plain},
    {Opcode::Thumbnail, "Thumbnail", handle_thumbnail, Open::after_sign_in, Body::plain},
    {Opcode::Profiles, "Profiles", handle_profiles, Open::after_sign_in, Body::plain},
    {Opcode::ProfileCreate, "ProfileCreate", handle_profile_sign_in, Open::after_sign_in, Body::secret},
    {Opcode::ProfileSignIn, "ProfileSignIn", handle_profile_sign_in, Open::after_sign_in, Body::secret},
    {Opcode::ProfileUse, "ProfileUse", handle_profile_use, Open::after_sign_in, Body::secret},
    {Opcode::ProfileSignOut, "ProfileSignOut", handle_profile_sign_out, Open::after_sign_in, Body::secret},
    {Opcode::Stars, "Stars", handle_stars, Open::after_sign_in, Body::plain},
    {Opcode::Subtitles, "Subtitles", handle_subtitles, Open::after_sign_in, Body::plain},
    {Opcode::Convert, "Convert", handle_convert, Open::after_sign_in, Body::plain},
});

// Evaluated while compiling. kind_row finds a row by subtracting first_opcode, so row 0 must hold
// first_opcode and row 5 must hold first_opcode + 5. A row put in the wrong place stops the build
// instead of sending requests to another kind's handler.
constexpr bool rows_at_their_bytes() {
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (static_cast<std::size_t>(kinds[i].opcode) != i + first_opcode) return false;
  return true;
}
static_assert(rows_at_their_bytes(), "a row of the kinds is out of place");
// With kinds numbered from 1, a table as long as last_opcode has a row for every byte that
// opcode_of lets through. A kind added at the end needs its row, last_opcode and the kind named
// here changed together.
static_assert(kinds.size() == last_opcode && kinds.back().opcode == Opcode::Convert,
              "the kinds end elsewhere than at the last kind");

// No bounds check: a value below first_opcode would wrap to a huge index. Pass only a named Opcode
// or one that came from opcode_of.
const Kind& kind_row(Opcode kind) { return kinds[static_cast<std::size_t>(kind) - first_opcode]; }

}  // namespace

// The range is tested before the cast, so an unknown byte from the device becomes none and never
// reaches kind_row.
std::optional<Opcode> opcode_of(std::uint8_t kind) {
  if (kind < first_opcode || kind > last_opcode) return std::nullopt;
  return static_cast<Opcode>(kind);
}

std::string_view opcode_name(Opcode kind) { return kind_row(kind).name; }

bool served_before_sign_in(Opcode kind) { return kind_row(kind).open == Open::before_sign_in; }

bool carries_secret(Opcode kind) { return kind_row(kind).body == Body::secret; }

bool reads_own_body(Opcode kind) { return kind_row(kind).streams == Streams::into_handler; }

std::optional<std::string> device_traffic_key(const Session& session) {
  if (!session.device) return std::nullopt;
  return session.device->token_hash;
}

std::optional<std::string> profile_device_key(const Session& session) {
  if (!session.device) return std::nullopt;
  return device_key(*session.device);
}

// The device is looked up by its token hash under the registry lock, and the session takes over
// what is found. A device no longer in the registry leaves the session without one, so List is
// then refused while Ping is still served.
bool admit(HostState& host, Session& session, Opcode kind) {
  if (session.device) {
    auto registry = host.devices.registry.lock();
    session.device = find_device(registry->devices, session.device->token_hash);
  }
  return served_before_sign_in(kind) || session.device;
}

// The result tells only whether the error frame went out; the refusal itself is not an error here.
asio::awaitable<std::expected<void, net::NetError>> refuse_unadmitted(DeviceStream& stream) {
  std::string text = "present a device token first";  // named: the coroutine rule in runtime.h
  co_return co_await net::write_error_frame(stream, net::ErrorCode::Unauthenticated, std::move(text));
}

// Fills `into`, or only as much of it as the body has left: with a room of 100 bytes and 90 read,
// a request for 64 reads 10 and still returns true. The caller has to keep count of what remains.
asio::awaitable<bool> BodyReader::read(std::span<std::uint8_t> into) {
  // A failure is final. Later calls return false without touching the stream, even for an empty
  // span.
  if (failure_) co_return false;
  if (into.empty()) co_return true;
  into = into.first(std::min(into.size(), room_.size() - read_));
  auto reading = asio::async_read(*stream_, asio::buffer(into.data(), into.size()),
                                  asio::experimental::as_tuple(asio::use_awaitable));
  auto read = co_await within(std::move(reading), deadline_, [stream = stream_] { stream->shut_both_ways(); });
  // An empty result from `within` means that the time ran out. It becomes an ordinary error code
  // so that both cases share one path, and timed_out_ keeps them apart.
  std::error_code ec = read ? std::get<0>(*read) : std::make_error_code(std::errc::timed_out);
  if (ec) {
    timed_out_ = !read;
    failure_ = net::detail::read_failure(ec);
    co_return false;
  }
  // async_read ends without an error only when the whole span is filled, so the full size can be
  // added.
  read_ += into.size();
  co_return true;
}

// Reads into the room behind what was already taken: after 30 of 100 bytes, the rest lands at
// offsets 30 to 99.
asio::awaitable<bool> BodyReader::read_rest() { co_return co_await read(room_.subspan(read_)); }

// A handler passed in takes the place of the table's own. An error the handler returns goes back
// unchanged; only exceptions are converted.
asio::awaitable<Handled> handle_request(DeviceStream& stream, const HostRef& host, Session& session, Opcode kind,
                                        net::ByteView body, ConnectionBuffers& buffers, Handler handler,
                                        BodyReader* own_body) {
  Request request{stream, host, session, kind, body, buffers, own_body};
  if (!handler) handler = kind_row(kind).handler;
  const auto sent_before = stream.bytes_written();
  std::exception_ptr failure;
  try {
    auto handled = co_await handler(request);
    // Reached when the handler returned an error as well as when it succeeded.
    if (kind == Opcode::Read || kind == Opcode::ReadBatch) transfer_ended(host->executor, host->blocking);
    co_return handled;
  } catch (const LockBroken&) {
    throw;  // a broken lock ends the task
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever failed inside one request fails that request only; the device's connection goes on,
  // unless part of the reply is out: the device then sees the reply cut short, as the connection ends.
  if (stream.bytes_written() != sent_before) stream.shut_both_ways();
  co_return std::unexpected(HostError::io(platform::IoError::with_text(describe_exception(failure))));
}

asio::awaitable<Handled> send_empty_reply(DeviceStream& stream) {
  auto sent = co_await net::write_reply_frame(stream, std::string_view{});
  if (!sent) co_return std::unexpected(HostError::net(std::move(sent.error())));
  co_return Handled{};
}

// The header announces the full size, so a body that fails part-way cannot be followed by an error
// frame. `bytes` is held by reference and must outlive the wait.
asio::awaitable<Handled> send_bytes(Request& r, const std::vector<std::uint8_t>& bytes) {
  auto header = co_await net::write_reply_header(r.stream, bytes.size());
  if (!header) co_return std::unexpected(HostError::net(std::move(header.error())));
  if (!bytes.empty()) {
    auto [ec, n] = co_await asio::async_write(r.stream, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(HostError::io(ec));
  }
  // Counted only once everything is out, and without the header: a body of 1,000 bytes adds 1,000.
  if (auto key = device_traffic_key(r.session)) r.host->traffic.add_sent(*key, bytes.size());
  co_return Handled{};
}

// Runs the reply and the watch side by side; the first to finish cancels the other. `reply` is
// moved from, so the caller cannot await it again. Without a `watch` of the caller's, one with the
// stream's stall limit is used.
asio::awaitable<Handled> while_device_stays(Request& r, asio::awaitable<Handled>& reply,
                                            std::optional<asio::awaitable<void>> watch) {
  using namespace asio::experimental::awaitable_operators;
  const auto sent_before = r.stream.bytes_written();
  if (!watch) watch = r.stream.watch_device(r.stream.reply_stall_limit());
  auto watched = std::move(reply) || std::move(*watch);
  auto ended = co_await std::move(watched);
  // Stands when the watch ends first; index 0 means that the reply finished and its own result
  // replaces this.
  Handled handled = std::unexpected(HostError::io(std::error_code(asio::error::operation_aborted)));
  if (ended.index() == 0) handled = std::move(std::get<0>(ended));
  // Once part of a reply is out, an error frame would be read as more of that reply, so the stream
  // is shut instead.
  if (!handled && r.stream.bytes_written() != sent_before) r.stream.shut_both_ways();
  co_return handled;
}

asio::awaitable<Handled> handle_ping(Request& r) { co_return co_await send_empty_reply(r.stream); }

// The config is consulted only when no vault is served, to tell a host that was never given a path
// (denied) from one whose drive is absent (unavailable). Its lock is taken after the wait, so it
// is not held while the coroutine is suspended.
asio::awaitable<std::expected<Vault, HostError>> require_vault(HostState& host) {
  if (auto vault = co_await vault_served(host)) co_return std::move(*vault);
  auto config = host.config.lock();
  if (!config->vault_path) co_return std::unexpected(HostError::denied("this host has not been given a drive to share yet"));
  co_return std::unexpected(
      HostError::unavailable(fmt::format("{} is not connected to the host right now", config->vault_name)));
}

// A session without a device is refused as well, with the same text. The flag is read from the
// device that admit last renewed.
Handled require_writable(const Session& session) {
  if (session.device && session.device->writable) return {};
  return std::unexpected(HostError::denied("this device is paired read-only"));
}

}  // namespace pellix::host
