// The file kinds but Read (read_reply.cpp): listing and describing vault files, the archive stream,
// uploads, and the changes of folders and entries. The file work itself runs as jobs on the blocking
// pool; a handler makes its checks in order, awaits the job and writes the reply. File data that
// crosses the connection (archive streams, chunks) is counted for the device.

#include <optional>
#include <span>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "pellix/host/core/deadline.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/vault/archive.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/attributes.h"

namespace pellix::host {

namespace {

using namespace asio::experimental::awaitable_operators;

// Runs a vault job and flattens its own error into the job's. Jobs are passed as named values (the
// coroutine rule in runtime.h).
template <class F>
auto vault_job(HostState& host, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  auto done = co_await run_job(host, std::move(f));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// The checks of a kind that changes the vault: the body, the device's right to write, the vault.
template <class R>
struct WriteRequest {
  R request;
  Vault vault;
};

template <class R>
asio::awaitable<std::expected<WriteRequest<R>, HostError>> writable_request(Request& r) {
  auto request = parse_request_body<R>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (auto writable = require_writable(r.session); !writable) co_return std::unexpected(std::move(writable.error()));
  auto vault = co_await require_vault(*r.host);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  co_return WriteRequest<R>{std::move(*request), std::move(*vault)};
}

std::expected<net::UploadId, HostError> upload_id_of(std::string_view text) {
  auto id = net::parse_upload_id(text);
  if (!id) return std::unexpected(HostError::proto(std::move(id.error())));
  return *id;
}

}  // namespace

asio::awaitable<Handled> handle_list(Request& r) {
  auto request = parse_request_body<ListRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto vault = co_await require_vault(*r.host);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto entries_job = [vault = *vault, path = std::move(request->path)] {
    return vault.list(path);
  };
  auto entries = co_await vault_job(*r.host, std::move(entries_job));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // The temporary files of uploads in progress are the host's own.
  std::erase_if(*entries, [](const DirEntry& e) { return platform::is_upload_part_name(e.name); });
  ListReply reply{std::move(*entries)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_stat(Request& r) {
  auto request = parse_request_body<StatRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto vault = co_await require_vault(*r.host);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto entry_job = [vault = *vault, path = std::move(request->path)] {
    return vault.stat(path);
  };
  auto entry = co_await vault_job(*r.host, std::move(entry_job));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  StatReply reply{std::move(*entry)};
  co_return co_await send_reply(r.stream, reply);
}

constexpr std::string_view archives_busy_text =
    "this host is busy with other folder downloads right now; try again shortly";

// Waits for `charge` bytes of the archives' room, within the device's share: a batch that finds none
// in time is told the host is busy, one larger than the whole room that it is too large.
asio::awaitable<std::expected<MemoryRoom::Held, HostError>> take_archive_room(MemoryRoom& room, std::uint64_t charge,
                                                                              std::string device) {
  if (charge > room.size()) co_return std::unexpected(HostError::proto(net::ProtoError::FrameTooLarge{charge, room.size()}));
  auto taking = room.take(charge, std::move(device));
  auto taken = co_await within(std::move(taking), Deadline::after(archive_room_wait));
  if (!taken || !*taken) co_return std::unexpected(HostError::unavailable(std::string(archives_busy_text)));
  co_return std::move(**taken);
}

asio::awaitable<Handled> handle_read_batch(Request& r) {
  auto request = parse_request_body<BatchRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto vault = co_await require_vault(*r.host);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  HostState& host = *r.host;
  // Sized before it is built, so that archives held at once stay within their room.
  auto size_job = [vault = *vault, paths = request->paths] { return archive_stream_size(vault, paths); };
  auto sized = co_await run_job(host.long_jobs, std::move(size_job));
  if (!sized) co_return std::unexpected(std::move(sized.error()));
  const std::uint64_t expected = sized->stream;
  const auto level = archive_level(request->accept_compression, request->preferred_level);
  const std::uint64_t charge = archive_build_charge(*sized, level);
  auto taken = co_await take_archive_room(host.vault.archives, charge, device_traffic_key(r.session).value_or(""));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // A file that grew past what was sized cannot take more than the batch holds.
  const std::uint64_t body_limit =
      std::min(archive_total_limit, expected - archive_header_bytes + archive_size_slack);
  auto stream_job = [vault = *vault, request = std::move(*request), pool = &host.long_jobs, body_limit,
                     expected]() mutable {
    return build_archive(vault, std::move(request.paths), request.accept_compression, request.preferred_level,
                         body_limit, pool, expected);
  };
  auto built = co_await run_job(host.long_jobs, std::move(stream_job));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto& stream = *built;
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Once built, the stream is all the batch holds.
  taken->keep_only(stream->size());
  auto sending = send_bytes(r, *stream);
  auto sent = co_await while_device_stays(r, sending);
  keep_archive_buffer(std::move(*stream), host.long_jobs);
  co_return sent;
}

asio::awaitable<Handled> handle_write_begin(Request& r) {
  auto checked = co_await writable_request<WriteBeginRequest>(r);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto& request = checked->request;
  std::string path = std::move(request.path);
  std::optional<std::string> resume = std::move(request.resume);
  // Counted against the device, so that one device cannot hold the host's files with uploads it never ends.
  auto owner = device_traffic_key(r.session);
  RandomSource system_random;  // named: the coroutine rule in runtime.h
  auto start = co_await begin_upload(r.host->vault.uploads, r.host->blocking, checked->vault, path, request.size,
                                     request.overwrite, resume, system_random, owner);
  if (!start) co_return std::unexpected(std::move(start.error()));
  WriteBeginReply reply{net::hex_encode(net::ByteView(start->id)), start->offset};
  co_return co_await send_reply(r.stream, reply);
}

namespace {

// A chunk's body is read in pieces of this size and written behind them as they come, in jobs of at
// most four pieces. Smaller chunks are read whole first: there would be nothing to overlap.
constexpr std::size_t streamed_piece_bytes = std::size_t{1} << 20;
constexpr std::size_t streamed_write_bytes = 4 * streamed_piece_bytes;

// How far a body has arrived, shared by its reader and its writer. Both run on the connection's
// strand, so a writer that finds nothing new can wait on `more` without missing a piece.
struct Arrivals {
  explicit Arrivals(const asio::any_io_executor& ex) : more(ex, asio::steady_timer::time_point::max()) {}
  std::size_t have = 0;
  bool over = false;    // every byte is in, or the read failed
  bool failed = false;  // nothing more is worth writing
  asio::steady_timer more;
};

asio::awaitable<void> read_pieces(BodyReader& body, std::span<std::uint8_t> bytes, Arrivals& in) {
  bool read = true;
  while (read && in.have < bytes.size()) {
    auto next = std::min(bytes.size(), in.have + streamed_piece_bytes);
    read = co_await body.read(bytes.subspan(in.have, next - in.have));
    if (read) in.have = next;
    in.more.cancel();
  }
  in.over = true;
  in.failed = !read;
  in.more.cancel();
}

// Never holds the reader back: what has come in meanwhile goes with the next write.
asio::awaitable<void> write_pieces(StreamedChunk& streamed, std::span<const std::uint8_t> bytes, std::size_t from,
                                   Arrivals& in) {
  for (std::size_t written = from; !in.failed;) {
    if (written < in.have) {
      auto upto = std::min(in.have, written + streamed_write_bytes);
      co_await streamed.write(net::ByteView(bytes.data() + written, upto - written));
      written = upto;
    } else if (in.over) {
      co_return;
    } else {
      in.more.expires_at(asio::steady_timer::time_point::max());
      (void)co_await in.more.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

// The rest of a chunk's body, behind its first `from` bytes; written into the upload's temporary
// file as it comes when `streamed`. False when it did not come whole.
asio::awaitable<bool> read_chunk_rest(BodyReader& body, std::size_t from, StreamedChunk* streamed) {
  auto bytes = body.room();
  Arrivals in(co_await asio::this_coro::executor);
  in.have = from;
  if (!streamed) {
    co_await read_pieces(body, bytes, in);
  } else {
    auto reading = read_pieces(body, bytes, in);
    auto written = write_pieces(*streamed, bytes, from, in);
    co_await (std::move(reading) && std::move(written));
  }
  co_return !in.failed;
}

// The chunk as the vault takes it, once its body is in.
asio::awaitable<Handled> take_chunk(Request& r, const net::ChunkPayload& chunk, std::optional<StreamedChunk>& streamed) {
  auto device = device_traffic_key(r.session);
  auto& uploads = r.host->vault.uploads;
  std::expected<std::uint64_t, HostError> written;
  if (streamed)
    written = co_await streamed->finish(uploads, chunk.upload_id, chunk.offset, chunk.data, device);
  else
    written = co_await write_chunk(uploads, r.host->blocking, chunk.upload_id, chunk.offset, chunk.data, device);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (device) r.host->traffic.add_received(*device, chunk.data.size());
  co_return co_await send_empty_reply(r.stream);
}

// The checks of any chunk, once its body is in.
asio::awaitable<Handled> answer_chunk(Request& r, std::expected<net::ChunkPayload, net::ProtoError>& chunk,
                                      std::optional<StreamedChunk>& streamed) {
  // A device revoked or made read-only while the body arrived is refused as at any later request.
  if (!admit(*r.host, r.session, r.kind)) {
    if (streamed) co_await streamed->end();
    auto refused = co_await refuse_unadmitted(r.stream);
    if (!refused) co_return std::unexpected(HostError::net(std::move(refused.error())));
    co_return Handled{};
  }
  if (auto writable = require_writable(r.session); !writable) co_return std::unexpected(std::move(writable.error()));
  if (!chunk) co_return std::unexpected(HostError::proto(std::move(chunk.error())));
  co_return co_await take_chunk(r, *chunk, streamed);
}

}  // namespace

// The chunk's first 24 bytes say where it goes; when they name an upload that would take it now, the
// data goes into the upload's temporary file while it still arrives. Bytes written ahead that are not
// taken over go again, whatever the body and the checks made of the chunk.
asio::awaitable<Handled> handle_write_chunk(Request& r) {
  auto& body = *r.own_body;
  auto bytes = body.room();
  const auto head = std::min(bytes.size(), net::chunk_header_bytes);
  if (!co_await body.read(bytes.first(head))) co_return std::unexpected(HostError::net(*body.failure()));
  auto chunk = net::split_chunk_payload(bytes.first(head));
  std::optional<StreamedChunk> streamed;
  if (chunk && bytes.size() > net::chunk_header_bytes + streamed_piece_bytes && r.session.device &&
      r.session.device->writable)
    streamed = co_await StreamedChunk::begin(r.host->vault.uploads, r.host->blocking, chunk->upload_id, chunk->offset,
                                             bytes.size() - head, device_traffic_key(r.session));
  const bool whole = co_await read_chunk_rest(body, head, streamed ? &*streamed : nullptr);
  if (whole && chunk) chunk->data = net::ByteView(bytes).subspan(head);
  Handled answered;
  if (whole)
    answered = co_await answer_chunk(r, chunk, streamed);
  else
    answered = std::unexpected(HostError::net(*body.failure()));
  if (streamed) co_await streamed->end();
  co_return answered;
}

asio::awaitable<Handled> handle_write_commit(Request& r) {
  auto request = parse_request_body<WriteCommitRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (auto writable = require_writable(r.session); !writable) co_return std::unexpected(std::move(writable.error()));
  auto id = upload_id_of(request->upload);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string blake3 = std::move(request->blake3);
  auto device = device_traffic_key(r.session);
  auto committed = co_await commit_upload(r.host->vault.uploads, r.host->blocking, *id, blake3, request->mtime, device);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return co_await send_empty_reply(r.stream);
}

asio::awaitable<Handled> handle_write_abort(Request& r) {
  auto request = parse_request_body<WriteAbortRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (auto writable = require_writable(r.session); !writable) co_return std::unexpected(std::move(writable.error()));
  auto id = upload_id_of(request->upload);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto device = device_traffic_key(r.session);
  co_await abort_upload(r.host->vault.uploads, r.host->blocking, *id, device);
  co_return co_await send_empty_reply(r.stream);
}

asio::awaitable<Handled> handle_mkdir(Request& r) {
  auto checked = co_await writable_request<MkdirRequest>(r);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto made_job = [c = std::move(*checked)] { return c.vault.make_folder(c.request.path); };
  auto made = co_await vault_job(*r.host, std::move(made_job));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return co_await send_empty_reply(r.stream);
}

asio::awaitable<Handled> handle_rename(Request& r) {
  auto checked = co_await writable_request<RenameRequest>(r);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto moved_job = [c = std::move(*checked)] {
    return c.vault.move(c.request.from, c.request.to);
  };
  auto moved = co_await vault_job(*r.host, std::move(moved_job));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_return co_await send_empty_reply(r.stream);
}

asio::awaitable<Handled> handle_remove(Request& r) {
  auto checked = co_await writable_request<RemoveRequest>(r);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto removed_job = [c = std::move(*checked)] {
    return c.vault.remove(c.request.path, c.request.recursive);
  };
  auto removed = co_await vault_job(*r.host, std::move(removed_job));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return co_await send_empty_reply(r.stream);
}

asio::awaitable<Handled> handle_space(Request& r) {
  auto vault = co_await require_vault(*r.host);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto space_job = [vault = *vault] { return vault.space(); };
  auto space = co_await vault_job(*r.host, std::move(space_job));
  if (!space) co_return std::unexpected(std::move(space.error()));
  co_return co_await send_reply(r.stream, SpaceReply{space->first, space->second});
}

asio::awaitable<Handled> handle_copy(Request& r) {
  auto checked = co_await writable_request<CopyRequest>(r);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto copied_job = [c = std::move(*checked)] {
    return c.vault.copy(c.request.from, c.request.to);
  };
  auto copied = co_await vault_job(*r.host, std::move(copied_job));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return co_await send_empty_reply(r.stream);
}

}  // namespace pellix::host
