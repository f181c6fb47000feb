// The file kinds: listing, describing and reading vault files, the archive stream, uploads, and the
// changes of folders and entries. The file work itself runs as jobs on the blocking pool; a handler
// makes its checks in order, awaits the job and writes the reply. File data that crosses the
// connection (reads, archive streams, chunks) is counted for the device.

#include <fmt/format.h>

#include <sys/socket.h>

#include <array>
#include <optional>
#include <span>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "pellix/host/core/deadline.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/server/reply_lease.h"
#include "pellix/host/vault/archive.h"
#include "pellix/host/vault/files.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/attributes.h"

namespace pellix::host {

namespace {

using namespace asio::experimental::awaitable_operators;
using ReplyLease = DeviceStream::ReplyLease;

// Runs a vault job and flattens its own error into the job's. Jobs are passed as named values (the
// coroutine rule in runtime.h).
template <class F>
auto vault_job(HostState& host, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  auto done = co_await run_job(host, std::move(f));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// A reply header, then the bytes in one write; counted as sent once they are out.
asio::awaitable<Handled> send_bytes(Request& r, const std::vector<std::uint8_t>& bytes) {
  auto header = co_await net::write_reply_header(r.stream, bytes.size());
  if (!header) co_return std::unexpected(HostError::net(std::move(header.error())));
  if (!bytes.empty()) {
    auto [ec, n] = co_await asio::async_write(r.stream, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(HostError::io(ec));
  }
  if (auto key = device_traffic_key(r.session)) r.host->traffic.add_sent(*key, bytes.size());
  co_return Handled{};
}

// A Read reply goes out in pieces of at most this size from the connection's own two buffers: the
// next piece is read while the one before it is sealed and sent, so the link does not wait for the
// disk. The first piece is small and each one after doubles, so the header and the first bytes leave
// soon after the request while the reads stay ahead of the link. Behind them, the records of a piece
// are sealed a room of this size at a time, each roomful sent whole before the next is sealed.
constexpr std::size_t read_piece_bytes = std::size_t{4} << 20;
constexpr std::size_t first_piece_bytes = std::size_t{256} << 10;
constexpr std::size_t sealed_room_bytes = std::size_t{2} << 20;
// How long a job that sends a reply waits for room in a full socket before it hands the wait to the
// connection's task: a device that reads slowly, or not at all, holds no thread of the pool.
constexpr std::chrono::milliseconds send_patience{5};

std::size_t piece_size(std::size_t index) {
  return index >= 5 ? read_piece_bytes : std::min(read_piece_bytes, first_piece_bytes << index);
}

static_assert(2 * read_piece_bytes + sealed_room_bytes == read_reply_bytes);

// The connection's two piece buffers and the room for sealed records behind them.
struct ReplyRoom {
  std::array<std::span<std::uint8_t>, 2> pieces;
  std::span<std::uint8_t> sealed;
};

// While a Read waits for room it asks, every read_room_patience, for a reply of a device holding more
// to give its room back (MemoryRoom::ask_back).
asio::awaitable<void> ask_back_while_waiting(MemoryRoom& room, std::string device) {
  asio::steady_timer patience(co_await asio::this_coro::executor);
  // A cancel that comes between two waits reaches none: it is asked for after every wait.
  auto state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    patience.expires_after(read_room_patience);
    auto [ec] = co_await patience.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return;
    room.ask_back(device, read_reply_bytes);
  }
}

// The buffers a connection keeps for its Reads, and their share of the host's room for them: a reply
// waits for room as long as its device stays, and within its device's share while others wait.
asio::awaitable<std::expected<ReplyRoom, HostError>> reply_room(Request& r, std::string_view path) {
  r.buffers.replying = true;
  r.buffers.reply_room.use();
  if (!r.buffers.reply_room) {
    auto& room = r.host->vault.reads;
    auto device = device_traffic_key(r.session).value_or("");
    auto taking = room.take(read_reply_bytes, device);
    auto gone = r.stream.until_device_goes();
    auto asking = ask_back_while_waiting(room, std::move(device));
    auto raced = co_await (std::move(taking) || std::move(gone) || std::move(asking));
    if (raced.index() != 0 || !std::get<0>(raced))
      co_return std::unexpected(HostError::io(std::error_code(asio::error::operation_aborted)));
    r.buffers.reply_room = std::move(*std::get<0>(raced));
  }
  if (auto reserved = r.buffers.reply.reserve(read_reply_bytes); !reserved)
    co_return std::unexpected(io_error_to_host_error(path, reserved.error()));
  r.buffers.reply_held = true;
  auto* at = r.buffers.reply.data();
  co_return ReplyRoom{{std::span(at, read_piece_bytes), std::span(at + read_piece_bytes, read_piece_bytes)},
                      std::span(at + 2 * read_piece_bytes, sealed_room_bytes)};
}

// Once a Read is over its connection keeps the buffers for its next one, until another connection
// waits for room: then they go back on the connection's strand, unless a Read uses them again by then.
void keep_for_next_read(Request& r) {
  auto& buffers = r.buffers;
  buffers.replying = false;
  buffers.reply_room.lend([kept = buffers.weak_from_this(), ex = r.stream.get_executor()] {
    asio::post(ex, [kept] {
      if (auto buffers = kept.lock(); buffers && !buffers->replying) buffers->release_reply();
    });
  });
}

// Where a reply's sending stands between the jobs that carry it on.
struct RangeSend {
  const Vault& vault;
  const ReadRequest& request;
  ReplyRoom room;
  std::optional<OpenRange> range{};  // once opened
  std::uint64_t total = 0;
  bool header_out = false;
  std::size_t index = 0;     // of the piece being sent
  std::size_t current = 0;   // its buffer
  std::uint64_t at = 0;      // where it starts in the range
  std::size_t bytes = 0;     // its length
  std::size_t taken = 0;     // how much of it is sealed
  bool next_read = false;    // the piece after it is in the other buffer

  std::span<std::uint8_t> piece() const { return room.pieces[current].first(bytes); }
};

struct SendStep {
  enum class Stop { done, empty, full, refused, open_failed, send_failed, read_failed } stop = Stop::done;
  std::error_code ec;
  std::optional<HostError> error;
};

// What a sending job gives back to the connection's task.
struct HandedBack {
  ReplyLease lease;
  SendStep step;
};

// A job of the blocking pool, with the socket leased to it: opens the range and reads its first piece
// (the first time), seals the header, then seals and sends the pieces one after another, each next
// one read meanwhile, until the reply is out or something needs the connection's task. A range that
// cannot be opened or whose first piece cannot be read has sent nothing, so it still gets its error
// reply.
SendStep send_pieces(ReplyLease& lease, asio::thread_pool& pool, RangeSend& s) {
  using Sent = ReplyLease::Sent::Stop;
  using Stop = SendStep::Stop;
  if (!s.range) {
    auto range = s.vault.open_range(s.request.path, s.request.offset, s.request.length);
    if (!range) return {Stop::open_failed, {}, std::move(range.error())};
    s.total = range->length;
    s.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(s.total, piece_size(0)));
    if (s.bytes > 0) {
      if (auto read = read_range_piece(*range, s.request.path, 0, s.piece()); !read)
        return {Stop::open_failed, {}, std::move(read.error())};
    }
    s.range.emplace(std::move(*range));
    if (s.total == 0) return {Stop::empty, {}, std::nullopt};
  }
  if (!s.header_out) {
    const auto header = net::detail::reply_header(net::reply_success, s.total);
    auto sealed = lease.seal_only(net::ByteView(header.data(), header.size()));
    if (sealed.stop == Sent::refused) return {Stop::refused, {}, std::nullopt};
    s.header_out = true;
  }
  for (;;) {
    const std::uint64_t next_at = s.at + s.bytes;
    const auto next_bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(s.total - next_at, piece_size(s.index + 1)));
    // The next piece is read on the pool while this one is sealed; a sender that needs it before any
    // pool thread has taken it up reads it itself (every pool thread may be a sender).
    SharedJob<std::expected<void, HostError>> reading;
    if (next_at < s.total && !s.next_read) {
      auto& range = *s.range;
      std::string_view path = s.request.path;
      auto out = s.room.pieces[1 - s.current].first(next_bytes);
      reading = SharedJob<std::expected<void, HostError>>(pool, [&range, path, next_at, out] {
        try {
          return read_range_piece(range, path, next_at, out);
        } catch (...) {
          return std::expected<void, HostError>(
              std::unexpected(background_task_error(describe_exception(std::current_exception()))));
        }
      });
    }
    auto sent = lease.seal_and_send(net::ByteView(s.piece()).subspan(s.taken), send_patience);
    s.taken += sent.taken;
    std::optional<HostError> unread;
    if (reading) {
      if (auto got = reading.finish(); !got)
        unread = std::move(got.error());
      else
        s.next_read = true;
    }
    if (sent.stop == Sent::failed) return {Stop::send_failed, sent.ec, std::nullopt};
    if (unread) return {Stop::read_failed, {}, std::move(unread)};
    if (sent.stop == Sent::full) return {Stop::full, {}, std::nullopt};
    if (sent.stop == Sent::refused) return {Stop::refused, {}, std::nullopt};
    if (next_at == s.total) return {};
    s.index += 1;
    s.current = 1 - s.current;
    s.at = next_at;
    s.bytes = next_bytes;
    s.taken = 0;
    s.next_read = false;
  }
}

// The same bytes as send_bytes of the whole range, its header sealed as a record of its own as the
// stream would write it. The first piece is read before the header, so a file that cannot be read
// still gets its error reply; a piece that fails once the header is out can only end the connection,
// which the device sees as a reply cut short.
asio::awaitable<Handled> send_range(Request& r, RangeSend& s) {
  using Stop = SendStep::Stop;
  for (;;) {
    auto lease = r.stream.lease_for_reply(s.room.sealed);
    if (!lease) co_return std::unexpected(HostError::io(std::make_error_code(std::errc::operation_in_progress)));
    // A job that throws drops the lease, which goes back to the stream by itself.
    auto send_job = [lease = std::move(lease), pool = &r.host->blocking, &s]() mutable {
      auto step = send_pieces(lease, *pool, s);
      return HandedBack{std::move(lease), std::move(step)};
    };
    auto handed = co_await run_job(*r.host, std::move(send_job));
    if (!handed) co_return std::unexpected(std::move(handed.error()));
    auto& step = handed->step;
    // A piece that could not be read ends the reply where it is: nothing more of it goes.
    if (step.stop == Stop::read_failed) r.stream.shut_both_ways();
    auto drained = co_await r.stream.take_back(handed->lease);
    switch (step.stop) {
      case Stop::done:
        if (auto key = device_traffic_key(r.session)) r.host->traffic.add_sent(*key, s.total);
        co_return Handled{};
      case Stop::empty: {
        const std::vector<std::uint8_t> nothing;
        co_return co_await send_bytes(r, nothing);
      }
      case Stop::open_failed: co_return std::unexpected(std::move(*step.error));
      case Stop::send_failed: co_return std::unexpected(HostError::io(step.ec));
      case Stop::read_failed: co_return std::unexpected(std::move(*step.error));
      case Stop::full:
      case Stop::refused: break;
    }
    if (drained) co_return std::unexpected(HostError::io(drained));
    if (step.stop != Stop::refused) continue;
    // What the engine would not seal for the job goes the stream's own way.
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    if (!s.header_out) {
      const auto header = net::detail::reply_header(net::reply_success, s.total);
      auto [ec, n] = co_await asio::async_write(r.stream, asio::buffer(header), tuple);
      if (ec) co_return std::unexpected(HostError::net(net::NetError::Io{net::IoError(ec)}));
      s.header_out = true;
    } else {
      auto rest = net::ByteView(s.piece()).subspan(s.taken);
      auto [ec, n] = co_await asio::async_write(r.stream, asio::buffer(rest.data(), rest.size()), tuple);
      if (ec) co_return std::unexpected(HostError::io(ec));
      s.taken = s.bytes;
    }
  }
}

// Once the room asks back what a Read reply holds, for a device that holds less and has waited, the
// connection is reset (what waits in its socket goes at once, as for a stall): the reply then fails
// through its own writes, and this waits for it to end.
asio::awaitable<void> give_room_back_when_asked(Request& r) {
  if (!co_await r.buffers.reply_room.until_asked_back()) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  r.stream.reset_on_close();
  r.stream.shut_both_ways();
  asio::steady_timer end(r.stream.get_executor(), asio::steady_timer::time_point::max());
  (void)co_await end.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> watch_read_reply(Request& r) {
  (void)co_await (r.stream.watch_device(r.stream.reply_stall_limit()) || give_room_back_when_asked(r));
}

// A reply that fails once part of it is out ends the connection: an error frame after it would be
// read as the rest of the reply.
asio::awaitable<Handled> while_device_stays(Request& r, asio::awaitable<Handled>& reply,
                                            std::optional<asio::awaitable<void>> watch = std::nullopt) {
  const auto sent_before = r.stream.bytes_written();
  if (!watch) watch = r.stream.watch_device(r.stream.reply_stall_limit());
  auto watched = std::move(reply) || std::move(*watch);
  auto ended = co_await std::move(watched);
  Handled handled = std::unexpected(HostError::io(std::error_code(asio::error::operation_aborted)));
  if (ended.index() == 0) handled = std::move(std::get<0>(ended));
  if (!handled && r.stream.bytes_written() != sent_before) r.stream.shut_both_ways();
  co_return handled;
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

asio::awaitable<Handled> handle_read(Request& r) {
  auto request = parse_request_body<ReadRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (request->length > read_limit)
    co_return std::unexpected(HostError::bad_request(fmt::format("a single read is limited to {} bytes", read_limit)));
  auto vault = co_await require_vault(*r.host);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto room = co_await reply_room(r, request->path);
  if (!room) {
    keep_for_next_read(r);
    co_return std::unexpected(std::move(room.error()));
  }
  RangeSend s{*vault, *request, *room};
  auto sending = send_range(r, s);
  auto sent = co_await while_device_stays(r, sending, watch_read_reply(r));
  keep_for_next_read(r);
  co_return sent;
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
