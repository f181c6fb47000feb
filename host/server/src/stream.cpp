#include "pellix/host/server/stream.h"

#include "pellix/host/server/reply_lease.h"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <cerrno>
#include <cstddef>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/runtime.h"

namespace pellix::host {

namespace {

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

void DeviceStream::shut_both_ways() {
  std::error_code ignored;
  tls_.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
}

void DeviceStream::cancel() {
  std::error_code ignored;
  tls_.next_layer().cancel(ignored);
}

void DeviceStream::reset_on_close() {
  // Set past Asio, which clears a linger of its own setting when it destroys the socket.
  linger reset{1, 0};
  ::setsockopt(tls_.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

asio::awaitable<bool> DeviceStream::until_device_goes(std::optional<Clock::duration> stall) {
  auto& socket = tls_.next_layer();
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
      // What waits in the socket goes at once, instead of staying behind the device's closed window
      // long after the connection.
      if (let_go) reset_on_close();
    }
    if (let_go) {
      shut_both_ways();
      cancel();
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
  asio::steady_timer end(get_executor(), asio::steady_timer::time_point::max());
  (void)co_await end.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

DeviceStream::ReplyLease DeviceStream::lease_for_reply(std::span<std::uint8_t> room) {
  if (leased()) return ReplyLease{};
  leased_.store(true, std::memory_order_release);
  return ReplyLease(LeaseKey{}, *this, room);
}

asio::awaitable<std::error_code> DeviceStream::take_back(ReplyLease& lease) {
  co_return co_await lease.come_back(LeaseKey{}, *this);
}

}  // namespace pellix::host
