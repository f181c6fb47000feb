#pragma once
// The request dispatcher of a device connection: the 33 request kinds, the session a connection keeps
// between its requests, the one reply sender, and the helpers the kinds' handlers share.
//
// Each kind has a handler of its own, grouped by subsystem:
//   greeting.cpp      Hello, PairBegin, PairFinish, Auth, Unpair, Profiles and the profile kinds
//   files.cpp         List to Copy and Space but Read (the vault's file jobs and uploads)
//   read_reply.cpp    Read (a range of a file as one reply, sent by jobs that lease the socket)
//   watch.cpp         Watch (the change feed)
//   media.cpp         Library, LibraryArt, Progress, Collections, Thumbnail, Stars, Subtitles
//   convert_kind.cpp  Convert (the kind; the conversions themselves are host/convert's)
// A handler reads its body, makes its checks in order, does its work, writes its reply and returns;
// any HostError it returns becomes the connection's one error frame for the request.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "pellix/host/core/deadline.h"
#include "pellix/host/core/errors.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/registry_records.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/requests.h"
#include "pellix/host/server/stream.h"
#include "pellix/host/vault/vault.h"
#include "pellix/json/json.h"
#include "pellix/net/framing.h"
#include "pellix/platform/memory.h"

namespace pellix::host {

// The request kind byte; each kind's row in dispatch.cpp says what it may do.
enum class Opcode : std::uint8_t {
  Ping = 1,
  Hello,
  PairBegin,
  PairFinish,
  Auth,
  List,
  Stat,
  Read,
  ReadBatch,
  WriteBegin,
  WriteChunk,
  WriteCommit,
  WriteAbort,
  Mkdir,
  Rename,
  Remove,
  Space,
  Copy,
  Watch,
  Library,
  LibraryArt,
  Progress,
  Unpair,
  Collections,
  Thumbnail,
  Profiles,
  ProfileCreate,
  ProfileSignIn,
  ProfileUse,
  ProfileSignOut,
  Stars,
  Subtitles,
  Convert,
};

inline constexpr std::uint8_t first_opcode = 1;
inline constexpr std::uint8_t last_opcode = 33;

// The Opcode of a kind byte, none outside 1 to 33.
std::optional<Opcode> opcode_of(std::uint8_t kind);
// "Ping", "Hello", ... as the failure log shows a kind.
std::string_view opcode_name(Opcode kind);
// Whether the kind is served before a device is known on the connection.
bool served_before_sign_in(Opcode kind);
// Whether the kind's body carries a secret: the values its parse errors name are not logged.
bool carries_secret(Opcode kind);
// Whether the kind's handler reads its body itself once the device is signed in (an upload's
// chunk, written into the vault while it arrives), instead of getting it whole.
bool reads_own_body(Opcode kind);

// What one connection keeps between its requests; touched only by its own task.
struct Session {
  std::optional<Device> device;  // a copy, refreshed from the registry before every request
  std::optional<ProfileSession> profile;
  // The last Hello of this connection, kept no larger than what is made of it: its name as pairing
  // cleans it and its id normalised, and the name as a sign-in refreshes the device with it (trimmed
  // and cleaned; empty when it was blank).
  std::optional<HelloRequest> hello;
  std::string hello_sign_in_name;
  std::string peer_address;  // the device's address; wrong pairing PINs are counted by it
  // Tells the accept loop the connection has signed in, before the device hears so: from then on it
  // is never closed to make room for a stranger.
  std::function<void()> signed_in;
};

// The key of the session's device in the transfer counters (its token_hash); none without a device.
std::optional<std::string> device_traffic_key(const Session& session);
// The profile device key: the device's device_id, else its token_hash; none without a device.
std::optional<std::string> profile_device_key(const Session& session);

// The memory a connection keeps from one request to the next, so that a transfer of many requests
// does not allocate for each; all of it goes back when the connection goes quiet, and what its Reads
// keep as soon as another connection waits for their room.
struct ConnectionBuffers : std::enable_shared_from_this<ConnectionBuffers> {
  net::BodyBuffer body;           // request bodies
  platform::ReservedBytes reply;  // the pieces of a Read reply
  bool reply_held = false;
  MemoryRoom::Held reply_room;  // the reply's share of the host's room for Reads, while it is held
  bool replying = false;  // a Read reply uses `reply` now
  bool waiting = false;  // for the next request's header: nothing is in use

  void release() {
    body.release();
    release_reply();
  }
  void release_reply() {
    if (reply_held) reply.release();
    reply_held = false;
    reply_room.give_back();
  }
};

using Handled = std::expected<void, HostError>;

// The body of a frame whose handler reads it itself: read in order into the connection's body
// buffer, each read within the frame's deadline (which follows the bytes as they come). A read that
// fails or comes too late ends the connection unanswered, whatever the handler returns then.
class BodyReader {
public:
  BodyReader(DeviceStream& stream, std::span<std::uint8_t> room, Deadline deadline)
      : stream_(&stream), room_(room), deadline_(std::move(deadline)) {}
  std::size_t length() const { return room_.size(); }
  // Where the whole body fits, in the connection's body buffer.
  std::span<std::uint8_t> room() const { return room_; }
  // The next bytes of the body, into `into` (no more than are left). False once a read has failed.
  asio::awaitable<bool> read(std::span<std::uint8_t> into);
  // Whatever the handler left unread, into the rest of the room.
  asio::awaitable<bool> read_rest();
  const std::optional<net::NetError>& failure() const { return failure_; }
  bool timed_out() const { return timed_out_; }

private:
  DeviceStream* stream_;
  std::span<std::uint8_t> room_;
  Deadline deadline_;
  std::size_t read_ = 0;
  std::optional<net::NetError> failure_;
  bool timed_out_ = false;
};

// One request as its handler gets it.
struct Request {
  DeviceStream& stream;
  const HostRef& host;
  Session& session;
  Opcode kind;
  net::ByteView body;  // the frame's body; valid for the whole call (empty where the handler reads its own)
  ConnectionBuffers& buffers;
  BodyReader* own_body = nullptr;  // for a kind that reads its own body
};

using Handler = asio::awaitable<Handled> (*)(Request&);

// The gate every request passes: the device looked up again (revocation and a changed write
// permission take effect at the request that follows them), then whether the kind may be served
// with or without a device. A request refused is answered by refuse_unadmitted.
bool admit(HostState& host, Session& session, Opcode kind);
asio::awaitable<std::expected<void, net::NetError>> refuse_unadmitted(DeviceStream& stream);

// Carries out one request of a kind from 1 to 33, after the connection's gate, with the kind's own
// handler unless `handler` is given. A handler that fails unexpectedly (throws) gives Io with the
// failure's text; once part of its reply has gone, that also ends the connection, since an error
// frame would land inside the reply. Only a broken lock ends the task.
asio::awaitable<Handled> handle_request(DeviceStream& stream, const HostRef& host, Session& session, Opcode kind,
                                        net::ByteView body, ConnectionBuffers& buffers, Handler handler = nullptr,
                                        BodyReader* own_body = nullptr);

// Writes one success frame whose body is the record's compact JSON.
template <class R>
asio::awaitable<Handled> send_reply(DeviceStream& stream, const R& record) {
  auto body = json::try_write(record);
  if (!body) co_return std::unexpected(HostError::bad_request("could not encode the reply: " + body.error().message()));
  auto sent = co_await net::write_reply_frame(stream, std::string_view(*body));
  if (!sent) co_return std::unexpected(HostError::net(std::move(sent.error())));
  co_return Handled{};
}

// One success frame with an empty body.
asio::awaitable<Handled> send_empty_reply(DeviceStream& stream);
// A success frame whose body is `bytes` in one write, counted as sent to the device once they are out.
asio::awaitable<Handled> send_bytes(Request& r, const std::vector<std::uint8_t>& bytes);

// Awaits a long reply beside `watch` (none: the device's watch with the connection's stall limit),
// which ends it once the device has gone or stalled. A reply that fails once part of it is out ends
// the connection: an error frame after it would be read as the rest of the reply.
asio::awaitable<Handled> while_device_stays(Request& r, asio::awaitable<Handled>& reply,
                                            std::optional<asio::awaitable<void>> watch = std::nullopt);

inline constexpr std::string_view unsupported_text = "this host does not do that yet; update Pellix Host";

// The served vault, else Denied (no vault chosen) or Unavailable (its drive is missing).
asio::awaitable<std::expected<Vault, HostError>> require_vault(HostState& host);
// Success only for a session whose device may write.
Handled require_writable(const Session& session);
// run_job on the host's blocking pool, a job that throws giving background_task_error.
template <class F>
auto run_job(HostState& host, F f) -> asio::awaitable<std::expected<std::invoke_result_t<F>, HostError>> {
  co_return co_await run_job(host.blocking, std::move(f));
}

// ---- The handlers, one per kind ----

asio::awaitable<Handled> handle_ping(Request& r);

// greeting.cpp
asio::awaitable<Handled> handle_hello(Request& r);
asio::awaitable<Handled> handle_pair_begin(Request& r);
asio::awaitable<Handled> handle_pair_finish(Request& r);
asio::awaitable<Handled> handle_auth(Request& r);
asio::awaitable<Handled> handle_unpair(Request& r);
asio::awaitable<Handled> handle_profiles(Request& r);
asio::awaitable<Handled> handle_profile_sign_in(Request& r);  // ProfileCreate and ProfileSignIn
asio::awaitable<Handled> handle_profile_use(Request& r);
asio::awaitable<Handled> handle_profile_sign_out(Request& r);

// files.cpp
asio::awaitable<Handled> handle_list(Request& r);
asio::awaitable<Handled> handle_stat(Request& r);
asio::awaitable<Handled> handle_read_batch(Request& r);
asio::awaitable<Handled> handle_write_begin(Request& r);
asio::awaitable<Handled> handle_write_chunk(Request& r);
asio::awaitable<Handled> handle_write_commit(Request& r);
asio::awaitable<Handled> handle_write_abort(Request& r);
asio::awaitable<Handled> handle_mkdir(Request& r);
asio::awaitable<Handled> handle_rename(Request& r);
asio::awaitable<Handled> handle_remove(Request& r);
asio::awaitable<Handled> handle_space(Request& r);
asio::awaitable<Handled> handle_copy(Request& r);

// read_reply.cpp
asio::awaitable<Handled> handle_read(Request& r);

// watch.cpp
asio::awaitable<Handled> handle_watch(Request& r);

// media.cpp
asio::awaitable<Handled> handle_library(Request& r);
asio::awaitable<Handled> handle_library_art(Request& r);
asio::awaitable<Handled> handle_progress(Request& r);
asio::awaitable<Handled> handle_collections(Request& r);
asio::awaitable<Handled> handle_thumbnail(Request& r);
asio::awaitable<Handled> handle_stars(Request& r);
asio::awaitable<Handled> handle_subtitles(Request& r);

// convert_kind.cpp
asio::awaitable<Handled> handle_convert(Request& r);

}  // namespace pellix::host
