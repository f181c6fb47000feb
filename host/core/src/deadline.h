#pragma once
// Operations given a time to finish in: within(op, deadline) awaits `op` and gives its result, or none
// (false for an operation without one) when the deadline passed first.
//
//   auto limit = Deadline::after(std::chrono::seconds(5));
//   auto read = co_await within(pipe.async_read_some(buffer, tuple), limit);  // none: too late
//
// - The operation runs on the caller's strand (on a strand of its own when the caller is on none), and
//   beside it a watcher on the same strand, which looks at the clock when the deadline says. So a
//   deadline may move, reading what the operation changes: the frame deadline follows the bytes as
//   they come.
// - Once the time is up the operation is ended through its cancellation slot, which pipes, timers,
//   channels and the host's own waits all honour; or, when `expire` is given, by calling it. Either
//   way within waits for the operation to end, then answers none, whatever the operation made of it.
// - A TLS stream is ended with expire = shut_both_ways(its socket), never through the cancellation
//   slot: a cancel can fall between the socket operations of the TLS engine, or leave it in the middle
//   of a record, while a shut socket fails every later read and write, the engine's own included. (A
//   stream dropped the moment its operation fails may have its socket's operations cancelled instead.)
// - An operation that ends in time gives its result, and its exception goes on to the caller.
//   Cancelling the caller's wait cancels the operation.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pellix::host {

// When an operation's time is up. Looked at only by its watcher, on the operation's strand.
class Deadline {
public:
  using Clock = std::chrono::steady_clock;
  // When to look again; none once the time is up.
  using Look = std::function<std::optional<Clock::time_point>()>;

  explicit Deadline(Look look) : look_(std::move(look)) {}

  static Deadline at(Clock::time_point when) {
    return Deadline([when]() -> std::optional<Clock::time_point> {
      if (Clock::now() >= when) return std::nullopt;
      return when;
    });
  }
  static Deadline after(Clock::duration limit) { return at(Clock::now() + limit); }

  std::optional<Clock::time_point> next_look() const { return look_(); }
  bool passed() const { return !next_look(); }

private:
  Look look_;
};

// The expiry of an operation on a TLS stream over `socket`.
inline auto shut_both_ways(asio::ip::tcp::socket& socket) {
  return [&socket] {
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  };
}

namespace detail {

// The default expiry: the watcher ends, and the group cancels the operation.
struct EndByCancel {
  void operator()() const {}
};

template <class T>
using InTime = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
using Kept = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The operation's result as its co_spawn can hand it on (which needs a default value).
template <class T>
asio::awaitable<std::optional<Kept<T>>> keep(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    auto value = co_await std::move(op);
    co_return std::move(value);
  }
}

// By the target's type: Asio's target<T>() casts whatever the target is.
inline bool on_strand(const asio::any_io_executor& ex) {
  const auto& type = ex.target_type();
  return type == typeid(asio::strand<asio::any_io_executor>) || type == typeid(asio::strand<asio::io_context::executor_type>);
}

// Ends when the operation has (the group cancels it then), or once the time is up: at once with the
// default expiry, else when `expire` has ended the operation.
template <class Expire>
asio::awaitable<void> watch(const Deadline& deadline, Expire& expire, bool& expired) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait_until = [&](Deadline::Clock::time_point when) {
    timer.expires_at(when);
    return timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  for (auto look = deadline.next_look(); look; look = deadline.next_look()) {
    // A cancel that came before the wait began reaches no wait: it is only recorded.
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    auto [ec] = co_await wait_until(*look);
    if (ec) co_return;
  }
  expired = true;
  if constexpr (!std::is_same_v<Expire, EndByCancel>) {
    expire();
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    (void)co_await wait_until(Deadline::Clock::time_point::max());
  }
}

// On the caller's strand: the operation, the watcher and the group that joins them.
template <class T, class Expire>
asio::awaitable<InTime<T>> race(asio::awaitable<T> op, Deadline deadline, Expire expire) {
  auto ex = co_await asio::this_coro::executor;
  bool expired = false;
  auto running = asio::co_spawn(ex, keep(std::move(op)), asio::experimental::deferred);
  auto watching = asio::co_spawn(ex, watch(deadline, expire, expired), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(running), std::move(watching));
  auto [order, failure, kept, watch_failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (watch_failure) std::rethrow_exception(watch_failure);
  if (expired) co_return InTime<T>{};
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>)
    co_return true;
  else
    co_return std::move(kept);
}

}  // namespace detail

template <class T, class Expire = detail::EndByCancel>
asio::awaitable<detail::InTime<T>> within(asio::awaitable<T> op, Deadline deadline, Expire expire = {}) {
  auto ex = co_await asio::this_coro::executor;
  if (detail::on_strand(ex)) co_return co_await detail::race(std::move(op), std::move(deadline), std::move(expire));
  // A caller on no strand resumes once the whole race is over on a strand of its own.
  auto racing = detail::race(std::move(op), std::move(deadline), std::move(expire));
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(racing), asio::use_awaitable);
}

}  // namespace pellix::host
