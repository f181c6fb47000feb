#pragma once
// A bounded channel with many receivers, whose lagging receivers learn how much they missed; waited
// on as sync.h's primitives are (through detail::Bell).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/core/sync.h"

namespace pellix::host {

// What a broadcast receiver gets: a value, the news that it fell behind by `missed` values (it then
// goes on from the oldest value still held), or the end of the channel.
template <class T>
struct Received {
  struct Lagged {
    std::uint64_t missed;
  };
  struct Closed {};
  std::variant<T, Lagged, Closed> value;
};

template <class T>
class Broadcast {
  struct Shared {
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> held;       // the newest values, at most `capacity`
    std::uint64_t first = 0;  // sequence number of held.front()
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<detail::Bell>> bells;
  };

public:
  class Receiver {
  public:
    Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), next_(o.next_), bell_(std::move(o.bell_)) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
      std::erase(shared_->bells, bell_);
    }

    // Waits for the next value; none when the wait is called off first, which loses nothing. A value
    // taken as the call-off comes (an awaitable operator racing two receivers) is lost all the same: to
    // wait on several receivers, give them one doorbell (use_bell) and poll each with try_recv.
    asio::awaitable<std::optional<Received<T>>> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        {
          std::lock_guard lock(shared_->mutex);
          if (auto got = take_locked()) co_return std::move(got);
          if (!bell_) {
            bell_ = detail::make_bell(ex);
            shared_->bells.push_back(bell_);
            continue;
          }
        }
        auto [ec] = co_await bell_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
      }
    }

    // The next value if one is waiting, without suspending.
    std::optional<Received<T>> try_recv() {
      std::lock_guard lock(shared_->mutex);
      return take_locked();
    }

    // Rings `bell` from now on whenever a value is sent or the channel closes.
    void use_bell(std::shared_ptr<detail::Bell> bell) {
      std::lock_guard lock(shared_->mutex);
      if (bell_) std::erase(shared_->bells, bell_);
      bell_ = std::move(bell);
      shared_->bells.push_back(bell_);
    }

    // Whether this receiver listens to `channel`.
    bool of(const Broadcast& channel) const { return shared_ == channel.shared_; }

  private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : shared_(std::move(s)), next_(next) {}

    std::optional<Received<T>> take_locked() {
      auto& s = *shared_;
      if (next_ < s.first) {
        auto missed = s.first - next_;
        next_ = s.first;
        return Received<T>{typename Received<T>::Lagged{missed}};
      }
      if (next_ < s.first + s.held.size()) {
        return Received<T>{s.held[static_cast<std::size_t>(next_++ - s.first)]};
      }
      if (s.closed) return Received<T>{typename Received<T>::Closed{}};
      return std::nullopt;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_;
    std::shared_ptr<detail::Bell> bell_;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>()) { shared_->capacity = capacity; }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // Sends to every receiver; false (and nothing kept) when nobody listens.
  bool send(T value) {
    std::vector<std::shared_ptr<detail::Bell>> bells;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receivers == 0 || shared_->closed) return false;
      shared_->held.push_back(std::move(value));
      if (shared_->held.size() > shared_->capacity) {
        shared_->held.pop_front();
        ++shared_->first;
      }
      bells = shared_->bells;
    }
    for (auto& b : bells) detail::ring(*b);
    return true;
  }

  // A receiver that gets every value sent after this call.
  Receiver subscribe() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->first + shared_->held.size());
  }

  std::size_t receiver_count() {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

  // Receivers get what is held, then Closed.
  void close() {
    std::vector<std::shared_ptr<detail::Bell>> bells;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return;
      shared_->closed = true;
      bells = shared_->bells;
    }
    for (auto& b : bells) detail::ring(*b);
  }

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pellix::host
