#pragma once
// The encrypted stream of one device connection. It holds the TLS stream over the device's socket and
// offers only what a connection does with it, so that while a reply's jobs hold the socket (a
// ReplyLease) nothing else reaches the socket or the TLS engine. Beside it it keeps bytes that were
// read ahead (while a change feed waited, a read stayed outstanding to notice the device leaving) and
// are handed out again before anything newer, the failure that ended the reads (once TLS has failed,
// a later read could find the engine in no state to say so), when the last bytes came, which the
// connection's deadlines look at, and how many bytes have gone out, by which the dispatcher tells
// whether a reply has begun.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "pellix/host/core/limits.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

class DeviceStream {
  // What only the stream makes, and a lease is made and taken back with.
  struct LeaseKey {
    explicit LeaseKey() = default;
  };

public:
  using Clock = std::chrono::steady_clock;
  using executor_type = asio::any_io_executor;
  // The right to write a reply's bytes to the socket from jobs of the blocking pool (reply_lease.h).
  class ReplyLease;

  DeviceStream(asio::ip::tcp::socket socket, asio::ssl::context& tls) : tls_(std::move(socket), tls) {}
  // A lease points at its stream.
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  executor_type get_executor() { return tls_.get_executor(); }

  // The host's side of the TLS handshake.
  template <class Token>
  auto async_handshake(Token&& token) {
    return tls_.async_handshake(asio::ssl::stream_base::server, std::forward<Token>(token));
  }

  // Every read of the connection (Asio's composed reads included) comes through here. While a lease
  // is out each fails at once with operation_in_progress, and what the device sent waits for the
  // next read once it is back.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(ReadSome<Buffers>{this, buffers}, token,
                                                                          *this);
  }

  // Every write as well, counted as it goes to the device; refused at once in the same way while a
  // lease is out.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(WriteSome<Buffers>{this, buffers}, token,
                                                                          *this);
  }
  // The bytes written so far on the connection.
  std::uint64_t bytes_written() const { return written_; }

  // The socket shut both ways: every later read and write fails at once, the TLS engine's own
  // included, whatever a lease does meanwhile. This is how a reply to a device that stalled or left
  // is ended, and how a frame that took too long is.
  void shut_both_ways();
  // The socket's waits called off (a handshake given up, a read kept outstanding that is no longer
  // wanted).
  void cancel();
  // Once the connection closes it ends with a reset: what waits in the socket goes at once, instead of
  // staying behind a closed window long after the connection.
  void reset_on_close();

  // The socket and the TLS engine for a reply's jobs, the records they seal going through `room`
  // (at least two records' room); none while another lease is out. Until the lease is back, the
  // stream's own reads and writes fail at once; its socket may still be shut.
  ReplyLease lease_for_reply(std::span<std::uint8_t> room);
  // The lease back, on the connection's strand: what its room still holds goes to the socket first,
  // however long a full socket takes, and then the stream's reads and writes go again (also when that
  // failed). A lease that ends otherwise comes back by itself (reply_lease.h).
  asio::awaitable<std::error_code> take_back(ReplyLease& lease);
  bool leased() const { return leased_.load(std::memory_order_acquire); }

  // Runs beside a long reply until the reply ends and cancels it. A device that has gone (shut its side
  // or reset the connection) is let go within a look: the socket is shut both ways, so that the
  // reply's reads and writes fail at once however much the socket would still take. Given `stall`,
  // so is a device that takes none of the bytes waiting for it for that long.
  asio::awaitable<void> watch_device(std::optional<Clock::duration> stall = std::nullopt);
  // Ends once the device has gone, or stalled as above (true; its socket is shut both ways then), or
  // when cancelled (false).
  asio::awaitable<bool> until_device_goes(std::optional<Clock::duration> stall = std::nullopt);
  // How long a reply's device may take none of its bytes: the connection's stall limit.
  Clock::duration reply_stall_limit() const { return reply_stall_limit_; }
  void set_reply_stall_limit(Clock::duration limit) { reply_stall_limit_ = limit; }
  void set_device_look_interval(Clock::duration interval) { device_look_interval_ = interval; }

  // Bytes that were read but not used; the next reads give them out first, in order.
  void put_back(net::ByteView bytes) { held_.insert(held_.end(), bytes.begin(), bytes.end()); }

  // Forgets when the bytes of the previous frame came: the next read that brings any is the first of
  // a new frame.
  void start_frame() { first_read_.reset(); }
  std::optional<Clock::time_point> first_read() const { return first_read_; }
  Clock::time_point last_read() const { return last_read_; }

private:
  void arrived(std::size_t n) {
    if (n == 0) return;
    last_read_ = Clock::now();
    if (!first_read_) first_read_ = last_read_;
  }

  template <class Buffers>
  struct ReadSome {
    DeviceStream* stream;
    Buffers buffers;
    enum class Step { start, reading, handing, failing } step = Step::start;
    std::size_t handed = 0;
    std::error_code refusal{};

    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (stream->leased() || (stream->held_.empty() && stream->failed_)) {
            refusal = stream->leased() ? std::make_error_code(std::errc::operation_in_progress) : *stream->failed_;
            step = Step::failing;
            asio::post(stream->get_executor(), std::move(self));
            return;
          }
          if (!stream->held_.empty() && asio::buffer_size(buffers) > 0) {
            handed = asio::buffer_copy(buffers, asio::buffer(stream->held_));
            stream->held_.erase(stream->held_.begin(), stream->held_.begin() + static_cast<std::ptrdiff_t>(handed));
            step = Step::handing;
            // Completed from the executor, never from inside the call that started the read.
            asio::post(stream->get_executor(), std::move(self));
            return;
          }
          step = Step::reading;
          stream->tls_.async_read_some(buffers, std::move(self));
          return;
        case Step::reading:
          stream->arrived(n);
          // A read called off is no failure of the stream: the next one goes on where it stopped.
          if (ec && ec != asio::error::operation_aborted) stream->failed_ = ec;
          self.complete(ec, n);
          return;
        case Step::failing:
          self.complete(refusal, 0);
          return;
        case Step::handing:
          stream->arrived(handed);
          self.complete(std::error_code{}, handed);
          return;
      }
    }
  };

  // Once a write has failed, every later one fails at once the same way: the engine may be left in
  // the middle of a record, and a write after it (an error frame behind a stream cut short) would
  // wait for good on a connection that has ended. While a lease is out, each fails at once too; the
  // lease is looked at first, since a lease that ends on another thread leaves its failure here.
  template <class Buffers>
  struct WriteSome {
    DeviceStream* stream;
    Buffers buffers;
    enum class Step { start, writing, failing } step = Step::start;
    std::error_code refusal{};

    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (stream->leased() || stream->write_failed_) {
            refusal = stream->leased() ? std::make_error_code(std::errc::operation_in_progress) : *stream->write_failed_;
            step = Step::failing;
            asio::post(stream->get_executor(), std::move(self));
            return;
          }
          step = Step::writing;
          stream->tls_.async_write_some(buffers, std::move(self));
          return;
        case Step::writing:
          stream->written_ += n;
          if (ec) stream->write_failed_ = ec;
          self.complete(ec, n);
          return;
        case Step::failing:
          self.complete(refusal, 0);
          return;
      }
    }
  };

  asio::ssl::stream<asio::ip::tcp::socket> tls_;
  net::Bytes held_;
  std::uint64_t written_ = 0;
  std::optional<std::error_code> failed_;
  std::optional<std::error_code> write_failed_;  // a lease that ends cut short sets it before it ends
  std::atomic<bool> leased_{false};  // a ReplyLease is out; it may end on a thread of the pool
  std::optional<Clock::time_point> first_read_;
  Clock::time_point last_read_ = Clock::now();
  Clock::duration reply_stall_limit_ = std::chrono::seconds(60);
  Clock::duration device_look_interval_ = reply_device_look_interval;
};

}  // namespace pellix::host
