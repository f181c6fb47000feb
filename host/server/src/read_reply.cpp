// The Read kind: a range of a vault file sent as one reply. The reply waits for its room (the
// connection's two piece buffers and the room for sealed records, a share of the host's room for
// Reads), then jobs of the blocking pool that hold the socket through a reply lease (reply_lease.h)
// read the file's pieces and seal and send them, the connection's task taking the lease back between
// jobs whenever a full socket or the engine needs it. Beside the reply a watch ends it when the device
// has gone or stalled, or when the room asks its memory back for another device.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "pellix/host/core/limits.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/host/server/reply_lease.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"

namespace pellix::host {

namespace {

using namespace asio::experimental::awaitable_operators;
using ReplyLease = DeviceStream::ReplyLease;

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

}  // namespace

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

}  // namespace pellix::host
