/*
 * Turns a request's kind byte into a name and a handler, and runs that handler so that an
 * exception inside it becomes an error value for the caller. One table indexed by kind serves both
 * lookups, and opcode_of is the range check to pass before either. Handlers share the small
 * helpers here: the empty reply, and the vault and write-access checks, which hand back a ready
 * HostError when the request can't go on.
 */
#include "pellix/host/server/server_dispatch.h"

#include <array>

#include "pellix/host/core/config.h"
#include "pellix/host/core/registry.h"

namespace pellix::host {

namespace {

// An entry carries no kind of its own; its position is the key, so Ping, first in the table,
// answers to kind 1. A kind added out of place shifts every later one. Too many entries fail to
// compile, but too few leave an empty name and a null handler at the end.
struct KindEntry {
  std::string_view name;
  Handler handler;
};

// By kind byte - 1.
constexpr std::array<KindEntry, last_opcode> kinds = {{
    {"Ping", handle_ping},
    {"Hello", handle_hello},
    {"PairBegin", handle_pair_begin},
    {"PairFinish", handle_pair_finish},
    {"Auth", handle_auth},
    {"List", handle_list},
    {"Stat", handle_stat},
    {"Read", handle_read},
    {"ReadBatch", handle_read_batch},
    {"WriteBegin", handle_write_begin},
    {"WriteChunk", handle_write_chunk},
    {"WriteCommit", handle_write_commit},
    {"WriteAbort", handle_write_abort},
    {"Mkdir", handle_mkdir},
    {"Rename", handle_rename},
    {"Remove", handle_remove},
    {"Space", handle_space},
    {"Copy", handle_copy},
    {"Watch", handle_watch},
    {"Library", handle_library},
    {"LibraryArt", handle_library_art},
    {"Progress", handle_progress},
    {"Unpair", handle_unpair},
    {"Collections", handle_collections},
    {"Thumbnail", handle_thumbnail},
    {"Profiles", handle_profiles},
    {"ProfileCreate", handle_profile_sign_in},
    {"ProfileSignIn", handle_profile_sign_in},
    {"ProfileUse", handle_profile_use},
    {"ProfileSignOut", handle_profile_sign_out},
    {"Stars", handle_stars},
    {"Subtitles", handle_subtitles},
    {"Convert", handle_convert},
}};

}  // namespace

// The table lookups in opcode_name and handle_request check no bounds, so a raw byte has to pass
// here first.
std::optional<Opcode> opcode_of(std::uint8_t kind) {
  if (kind < first_opcode || kind > last_opcode) return std::nullopt;
  return static_cast<Opcode>(kind);
}

std::string_view opcode_name(Opcode kind) { return kinds[static_cast<std::size_t>(kind) - 1].name; }

// Empty until the session has a device.
std::optional<std::string> device_traffic_key(const Session& session) {
  if (!session.device) return std::nullopt;
  return session.device->token_hash;
}

std::optional<std::string> profile_device_key(const Session& session) {
  if (!session.device) return std::nullopt;
  return device_key(*session.device);
}

// An error the handler returns passes through unchanged; only an exception reaches the code after
// the try block.
asio::awaitable<Handled> handle_request(DeviceStream& stream, const HostRef& host, Session& session, Opcode kind,
                                        net::ByteView body, ConnectionBuffers& buffers, Handler handler) {
  Request request{stream, host, session, kind, body, buffers};
  if (!handler) handler = kinds[static_cast<std::size_t>(kind) - 1].handler;
  // The count covers the whole connection, so only its growth tells about this reply: 5000 before
  // and 5120 after means 120 bytes are out.
  const auto sent_before = stream.bytes_written();
  std::exception_ptr failure;
  try {
    co_return co_await handler(request);
  } catch (const LockBroken&) {
    // This clause has to stand before the catch-all, which would otherwise turn a broken lock into
    // an ordinary failed request.
    throw;  // a broken lock ends the task
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever failed inside one request fails that request only; the device's connection goes on,
  // unless part of the reply is out: the device then sees the reply cut short, as the connection ends.
  if (stream.bytes_written() != sent_before) {
    std::error_code ignored;
    stream.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  }
  co_return std::unexpected(HostError::io(platform::IoError::with_text(describe_exception(failure))));
}

asio::awaitable<Handled> send_empty_reply(DeviceStream& stream) {
  auto sent = co_await net::write_reply_frame(stream, std::string_view{});
  if (!sent) co_return std::unexpected(HostError::net(std::move(sent.error())));
  co_return Handled{};
}


asio::awaitable<Handled> handle_ping(Request& r) { co_return co_await send_empty_reply(r.stream); }

asio::awaitable<std::expected<std::shared_ptr<const VaultRoot>, HostError>> require_vault(HostState& host) {
  if (auto vault = co_await served_vault(host)) co_return vault;
  // Locked only after the await above, so the lock isn't held while the coroutine is suspended. It
  // then stays held while the vault's name is read for the message.
  auto config = host.config.lock();
  if (!config->vault_path) co_return std::unexpected(HostError::denied("this host has not been given a drive to share yet"));
  co_return std::unexpected(
      HostError::unavailable(fmt::format("{} is not connected to the host right now", config->vault_name)));
}

// A session with no device gets the same refusal as a read-only one.
Handled require_writable(const Session& session) {
  if (session.device && session.device->writable) return {};
  return std::unexpected(HostError::denied("this device is paired read-only"));
}

}  // namespace pellix::host
