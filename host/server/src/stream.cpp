#include "pellix/host/server/stream.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <cstddef>

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/runtime.h"

namespace pellix::host {

namespace {

// The most plaintext one record carries, and the room one sealed record may take with its header,
// padding and tag in any cipher either protocol version offers.
constexpr std::size_t record_plaintext = 16 * 1024;
constexpr std::size_t record_room = 17 * 1024;

// Where the engine's records go while a batch is sealed: the caller's buffer.
struct Seal {
  std::uint8_t* at = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
};

int seal_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* seal = static_cast<Seal*>(BIO_get_data(bio));
  auto n = static_cast<std::size_t>(length);
  if (!seal || length < 0 || seal->capacity - seal->used < n) {
    BIO_set_retry_write(bio);
    return -1;
  }
  std::memcpy(seal->at + seal->used, data, n);
  seal->used += n;
  return length;
}

long seal_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int seal_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* seal_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed records");
    if (made) {
      BIO_meth_set_write(made, seal_write);
      BIO_meth_set_ctrl(made, seal_ctrl);
      BIO_meth_set_create(made, seal_create);
    }
    return made;
  }();
  return method;
}

struct Sealed {
  std::size_t taken = 0;  // plaintext bytes now in records
  bool refused = false;   // the engine wrote no record; the rest goes the stream's own way
};

// Seals records of `bytes` into `seal` while it has room for one more. The engine writes into the
// seal only for this call: its own output goes back in place before anything waits, so the stream
// is never left pointing at the caller's buffer.
Sealed seal_records(SSL* ssl, net::ByteView bytes, Seal& seal) {
  Sealed out;
  BIO_METHOD* method = seal_method();
  BIO* sink = method ? BIO_new(method) : nullptr;
  if (!sink) {
    out.refused = true;
    return out;
  }
  BIO_set_data(sink, &seal);
  BIO* engine = SSL_get_wbio(ssl);
  BIO_up_ref(engine);
  SSL_set0_wbio(ssl, sink);
  ERR_clear_error();
  while (out.taken < bytes.size() && seal.capacity - seal.used >= record_room) {
    auto n = std::min(record_plaintext, bytes.size() - out.taken);
    int wrote = SSL_write(ssl, bytes.data() + out.taken, static_cast<int>(n));
    if (wrote <= 0) {
      out.refused = true;
      break;
    }
    out.taken += static_cast<std::size_t>(wrote);
  }
  ERR_clear_error();
  SSL_set0_wbio(ssl, engine);  // frees the sink
  return out;
}

// Whether the device has shut its side of the connection or reset it. Nothing is read: what it sent
// before stays for the connection.
bool device_gone(int fd) {
  pollfd look{fd, POLLRDHUP, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The kernel's record of a connection as far as the bytes the peer has acknowledged; the C library's
// copy of it stops short of them.
struct TcpInfoToAcked {
  tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(TcpInfoToAcked, bytes_acked) == 120, "the kernel's layout");

// What the device has taken of the connection's bytes, and whether any wait for it in the socket.
struct Taken {
  std::uint64_t acked = 0;
  bool waiting = false;
};

Taken taken_by_device(int fd) {
  Taken out;
  TcpInfoToAcked info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= sizeof info) out.acked = info.bytes_acked;
  int queued = 0;
  out.waiting = ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
  return out;
}

}  // namespace

asio::awaitable<bool> DeviceStream::until_device_goes(std::optional<Clock::duration> stall) {
  auto& socket = next_layer();
  const int fd = socket.native_handle();
  asio::steady_timer look(socket.get_executor());
  auto last = taken_by_device(fd);
  auto moved = Clock::now();
  // A cancel that comes while this is between two waits (a look's end posted, not yet run) reaches
  // no wait, and the next wait would never hear of it: it is asked for after every wait instead.
  auto state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    look.expires_after(device_look_interval_);
    auto [ec] = co_await look.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return false;
    bool let_go = device_gone(fd);
    if (!let_go && stall) {
      // Bytes that wait only for the host (a slow disk) are no stall of the device's.
      auto now = taken_by_device(fd);
      if (now.acked != last.acked || !now.waiting) moved = Clock::now();
      last = now;
      let_go = Clock::now() - moved >= *stall;
      // Ended with a reset when it closes: what waits in the socket goes at once, instead of staying
      // behind the device's closed window long after the connection. Set past Asio, which clears a
      // linger of its own setting when it destroys the socket.
      if (let_go) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
    }
    if (let_go) {
      std::error_code ignored;
      socket.shutdown(asio::socket_base::shutdown_both, ignored);
      socket.cancel(ignored);
      co_return true;
    }
  }
}

asio::awaitable<void> DeviceStream::watch_device(std::optional<Clock::duration> stall) {
  if (!co_await until_device_goes(stall)) co_return;
  // The reply now fails through its own reads and writes, and this waits for it to end, unless it
  // ended just now: its cancel came before this wait, which would otherwise last for good.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer end(next_layer().get_executor(), asio::steady_timer::time_point::max());
  (void)co_await end.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::error_code> DeviceStream::send_sealed(std::span<const std::uint8_t> bytes) {
  auto& socket = next_layer();
  while (!bytes.empty()) {
    auto n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::error_code(errno, asio::error::get_system_category());
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

namespace {

struct Pushed {
  std::error_code ec;
  bool full = false;  // the backlog's rest waits
};

// The backlog to the socket, waiting at most `patience` at a time while the socket is full.
Pushed push_backlog(int fd, DeviceStream::Backlog& backlog, std::chrono::milliseconds patience) {
  while (!backlog.empty()) {
    auto n = ::send(fd, backlog.room.data() + backlog.from, backlog.to - backlog.from, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      backlog.from += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {std::error_code(errno, asio::error::get_system_category())};
    pollfd room{fd, POLLOUT, 0};
    int ready = ::poll(&room, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno != EINTR) return {std::error_code(errno, asio::error::get_system_category())};
    if (ready == 0) return {{}, true};
    // Ready, or failed: the next send says which.
  }
  return {};
}

}  // namespace

DeviceStream::Sent DeviceStream::seal_and_send(net::ByteView bytes, Backlogs& backlogs, std::chrono::milliseconds patience,
                                               asio::thread_pool& helpers) {
  Sent out;
  const int fd = next_layer().native_handle();
  auto& halves = backlogs.halves;
  // What a stop before left in both buffers: the first goes before anything else.
  if (!halves[0].empty() && !halves[1].empty()) {
    auto pushed = push_backlog(fd, halves[backlogs.first], patience);
    if (pushed.ec || pushed.full) {
      out.ec = pushed.ec;
      out.full = pushed.full;
      return out;
    }
  }
  std::size_t next = halves[1 - backlogs.first].empty() ? backlogs.first : 1 - backlogs.first;
  // The other buffer's push, by a job of the pool or by the sealer (every pool thread may be sealing).
  SharedJob<Pushed> pushing;
  auto settle = [&] {
    if (!pushing) return true;
    auto pushed = pushing.finish();
    out.ec = pushed.ec;
    out.full = pushed.full;
    return !pushed.ec && !pushed.full;
  };
  for (;;) {
    auto& half = halves[next];
    if (half.empty()) half.from = half.to = 0;
    if (out.taken < bytes.size() && !out.refused) {
      Seal seal{half.room.data(), half.room.size(), half.to};
      auto sealed = seal_records(native_handle(), bytes.subspan(out.taken), seal);
      out.taken += sealed.taken;
      // Sealed records are spent from the engine's sequence whether or not they reach the socket.
      written_ += sealed.taken;
      out.refused = sealed.refused;
      half.to = seal.used;
    }
    if (half.empty()) break;
    if (!settle()) {
      backlogs.first = 1 - next;
      return out;
    }
    pushing = SharedJob<Pushed>(helpers, [fd, &half, patience] { return push_backlog(fd, half, patience); });
    next = 1 - next;
  }
  backlogs.first = 1 - next;
  settle();
  return out;
}

DeviceStream::Sent DeviceStream::seal_only(net::ByteView bytes, Backlogs& backlogs) {
  auto& half = backlogs.halves[backlogs.first];
  if (half.empty()) half.from = half.to = 0;
  Seal seal{half.room.data(), half.room.size(), half.to};
  auto sealed = seal_records(native_handle(), bytes, seal);
  written_ += sealed.taken;
  half.to = seal.used;
  return Sent{sealed.taken, {}, false, sealed.refused};
}

asio::awaitable<std::error_code> DeviceStream::send_backlogs(Backlogs& backlogs) {
  for (std::size_t k = 0; k < 2; ++k) {
    auto& half = backlogs.halves[(backlogs.first + k) % 2];
    if (half.empty()) continue;
    auto ec = co_await send_sealed(std::span<const std::uint8_t>(half.room.data() + half.from, half.to - half.from));
    if (ec) co_return ec;
    half.from = half.to = 0;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> DeviceStream::write_sealed(net::ByteView bytes, std::span<std::uint8_t> room) {
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::size_t done = 0;
  bool refused = room.size() < record_room;
  while (!refused && done < bytes.size()) {
    Seal seal{room.data(), room.size()};
    auto sealed = seal_records(native_handle(), bytes.subspan(done), seal);
    done += sealed.taken;
    // Sealed records are spent from the engine's sequence whether or not they reach the socket.
    written_ += sealed.taken;
    refused = sealed.refused;
    if (seal.used > 0) {
      if (auto ec = co_await send_sealed(std::span<const std::uint8_t>(room.data(), seal.used))) co_return ec;
    }
  }
  if (done < bytes.size()) {
    auto [ec, n] = co_await asio::async_write(*this, asio::buffer(bytes.data() + done, bytes.size() - done), tuple);
    (void)n;
    co_return ec;
  }
  co_return std::error_code{};
}

}  // namespace pellix::host
