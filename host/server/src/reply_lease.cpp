#include "pellix/host/server/reply_lease.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace pellix::host {

namespace {

using ReplyLease = DeviceStream::ReplyLease;
using Stop = ReplyLease::Sent::Stop;

// The most plaintext one record carries, and the room one sealed record may take with its header,
// padding and tag in any cipher either protocol version offers.
constexpr std::size_t record_plaintext = 16 * 1024;
constexpr std::size_t record_room = 17 * 1024;

// Where the engine's records go while they are sealed: the lease's room.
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

// Seals records of `bytes` into `seal` while it has room for one more: done, or refused when the
// engine wrote no record. The engine writes into the seal only for this call: its own output goes
// back in place before anything waits, so the stream is never left pointing at the room.
ReplyLease::Sent seal_records(SSL* ssl, net::ByteView bytes, Seal& seal) {
  ReplyLease::Sent out;
  BIO_METHOD* method = seal_method();
  BIO* sink = method ? BIO_new(method) : nullptr;
  if (!sink) {
    out.stop = Stop::refused;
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
      out.stop = Stop::refused;
      break;
    }
    out.taken += static_cast<std::size_t>(wrote);
  }
  ERR_clear_error();
  SSL_set0_wbio(ssl, engine);  // frees the sink
  return out;
}

// The one send loop, straight to the socket from the calling thread while it takes the bytes: done
// with the backlog empty, full when the socket would take no more now, else failed.
template <class Backlog>
ReplyLease::Sent send_until_full(int fd, Backlog& backlog) {
  while (!backlog.empty()) {
    auto n = ::send(fd, backlog.room.data() + backlog.from, backlog.to - backlog.from, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      backlog.from += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, Stop::full, {}};
    return {0, Stop::failed, std::error_code(errno, asio::error::get_system_category())};
  }
  return {};
}

// From a job: the backlog to the socket, a full socket waited for at most `patience` at a time.
template <class Backlog>
ReplyLease::Sent push(int fd, Backlog& backlog, std::chrono::milliseconds patience) {
  for (;;) {
    auto sent = send_until_full(fd, backlog);
    if (sent.stop != Stop::full) return sent;
    pollfd room{fd, POLLOUT, 0};
    int ready = ::poll(&room, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno != EINTR) return {0, Stop::failed, std::error_code(errno, asio::error::get_system_category())};
    if (ready == 0) return sent;
    // Ready, or failed: the next send says which.
  }
}

}  // namespace

ReplyLease::ReplyLease(ReplyLease&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), backlog_(other.backlog_) {}

ReplyLease& ReplyLease::operator=(ReplyLease&& other) noexcept {
  if (this != &other) {
    end();
    stream_ = std::exchange(other.stream_, nullptr);
    backlog_ = other.backlog_;
  }
  return *this;
}

void ReplyLease::end() noexcept {
  auto* stream = std::exchange(stream_, nullptr);
  if (!stream) return;
  if (!backlog_.empty()) {
    // The engine has sealed past what the device got: nothing sent after it could be read. Past Asio,
    // as this may run on a thread of the pool; a shut socket fails the strand's waits at once.
    ::shutdown(stream->tls_.next_layer().native_handle(), SHUT_RDWR);
    stream->write_failed_ = std::error_code(asio::error::shut_down);
  }
  stream->leased_.store(false, std::memory_order_release);
}

ReplyLease::Sent ReplyLease::seal_only(net::ByteView bytes) {
  if (!stream_) return {0, Stop::failed, std::error_code(asio::error::bad_descriptor)};
  if (backlog_.empty()) backlog_.from = backlog_.to = 0;
  Seal seal{backlog_.room.data(), backlog_.room.size(), backlog_.to};
  auto sealed = seal_records(stream_->tls_.native_handle(), bytes, seal);
  // Sealed records are spent from the engine's sequence whether or not they reach the socket.
  stream_->written_ += sealed.taken;
  backlog_.to = seal.used;
  return sealed;
}

ReplyLease::Sent ReplyLease::seal_and_send(net::ByteView bytes, std::chrono::milliseconds patience) {
  if (!stream_) return {0, Stop::failed, std::error_code(asio::error::bad_descriptor)};
  const int fd = stream_->tls_.next_layer().native_handle();
  Sent out;
  for (;;) {
    // What waits goes before anything newer.
    if (auto pushed = push(fd, backlog_, patience); pushed.stop != Stop::done) return {out.taken, pushed.stop, pushed.ec};
    if (out.taken == bytes.size() || out.stop == Stop::refused) return out;
    auto sealed = seal_only(bytes.subspan(out.taken));
    out.taken += sealed.taken;
    out.stop = sealed.stop;
  }
}

asio::awaitable<std::error_code> ReplyLease::come_back(LeaseKey, DeviceStream& stream) {
  if (stream_ != &stream) co_return std::make_error_code(std::errc::invalid_argument);
  auto& socket = stream.tls_.next_layer();
  std::error_code failed;
  for (;;) {
    auto sent = send_until_full(socket.native_handle(), backlog_);
    if (sent.stop == Stop::failed) {
      failed = sent.ec;
      break;
    }
    if (sent.stop == Stop::done) break;
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      failed = ec;
      break;
    }
  }
  end();
  co_return failed;
}

}  // namespace pellix::host
