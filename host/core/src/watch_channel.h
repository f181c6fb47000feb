#pragma once
// A latest-value channel, waited on as sync.h's primitives are (through detail::Bell).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/core/sync.h"

namespace pellix::host {

// A latest-value channel: receivers see that the value changed and read the newest one. Sends succeed
// whether or not anyone listens.
template <class T>
class Watch {
  struct Shared {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::vector<std::shared_ptr<detail::Bell>> bells;
  };

public:
  class Receiver {
  public:
    Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), seen_(o.seen_), bell_(std::move(o.bell_)) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!shared_ || !bell_) return;
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->bells, bell_);
    }

    // Waits until the value differs from the one last seen by this receiver, then marks it seen: true.
    // False when the wait is called off first; nothing is marked then.
    asio::awaitable<bool> changed() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        {
          std::lock_guard lock(shared_->mutex);
          if (shared_->version != seen_) {
            seen_ = shared_->version;
            co_return true;
          }
          if (!bell_) {
            bell_ = detail::make_bell(ex);
            shared_->bells.push_back(bell_);
            continue;
          }
        }
        auto [ec] = co_await bell_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
    }

    T borrow() {
      std::lock_guard lock(shared_->mutex);
      return shared_->value;
    }

  private:
    friend class Watch;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t seen) : shared_(std::move(s)), seen_(seen) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_;
    std::shared_ptr<detail::Bell> bell_;
  };

  explicit Watch(T initial = T{}) : shared_(std::make_shared<Shared>()) { shared_->value = std::move(initial); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  template <class F>
  void modify(F&& f) {
    std::vector<std::shared_ptr<detail::Bell>> bells;
    {
      std::lock_guard lock(shared_->mutex);
      f(shared_->value);
      ++shared_->version;
      bells = shared_->bells;
    }
    for (auto& b : bells) detail::ring(*b);
  }

  T borrow() {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  Receiver subscribe() {
    std::lock_guard lock(shared_->mutex);
    return Receiver(shared_, shared_->version);
  }

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pellix::host
