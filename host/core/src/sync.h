#pragma once
// The host state's locks and channels.
//
// Guarded<T>: a value behind a mutex with a name. A holder that fails (an exception leaving the guard's
// scope) leaves the lock broken; every later taker ends its task with the lock's name as the message
// (LockBroken), which the runtime reports like any failed task. This is the only exception the host
// throws on purpose: a broken lock is a broken invariant, not an outside error.
//
// AsyncShared<T>: a value behind an asynchronous read-write lock; waiting suspends the task, not its
// thread. AsyncSemaphore: counted permits. Broadcast<T>: a bounded multi-receiver channel whose lagging
// receivers learn how much they missed. Watch<T>: a latest-value channel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pellix::host {

struct LockBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
class Guarded {
public:
  class Guard {
  public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), depth_(other.depth_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > depth_) owner_->broken_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

  private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), depth_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int depth_;
  };

  explicit Guarded(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock; throws LockBroken with the lock's name when an earlier holder failed.
  [[nodiscard]] Guard lock() {
    mutex_.lock();
    if (broken_.load()) {
      mutex_.unlock();
      throw LockBroken(name_);
    }
    return Guard(this);
  }

  // A copy taken under the lock.
  T copy() { return *lock(); }

  const char* name() const { return name_; }
  bool broken() const { return broken_.load(); }

private:
  const char* name_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

namespace detail {

// A waiter's doorbell: rung at most once per wait; a ring that comes before the wait is kept.
using Bell = asio::experimental::concurrent_channel<void(std::error_code, bool)>;  // (asio 1.22 cannot take void(error_code) alone)

inline std::shared_ptr<Bell> make_bell(const asio::any_io_executor& ex) { return std::make_shared<Bell>(ex, 1); }
inline void ring(Bell& bell) { bell.try_send(std::error_code{}, true); }

}  // namespace detail

// A read-write lock that suspends waiting tasks. Writers are served in arrival order and block readers
// that come after them, so a writer is never starved. A wait for the lock must not be cancelled.
template <class T>
class AsyncShared {
public:
  class ReadGuard {
  public:
    ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ~ReadGuard() {
      if (owner_) owner_->release(false);
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

  private:
    friend class AsyncShared;
    explicit ReadGuard(AsyncShared* o) : owner_(o) {}
    AsyncShared* owner_;
  };
  class WriteGuard {
  public:
    WriteGuard(WriteGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ~WriteGuard() {
      if (owner_) owner_->release(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

  private:
    friend class AsyncShared;
    explicit WriteGuard(AsyncShared* o) : owner_(o) {}
    AsyncShared* owner_;
  };

  explicit AsyncShared(T value = T{}) : value_(std::move(value)) {}
  AsyncShared(const AsyncShared&) = delete;
  AsyncShared& operator=(const AsyncShared&) = delete;

  asio::awaitable<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }
  asio::awaitable<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }

  // For start-up code that runs before any task exists.
  T& unguarded() { return value_; }

private:
  struct Waiter {
    bool writer;
    std::shared_ptr<detail::Bell> bell;
  };

  asio::awaitable<void> acquire(bool writer) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Bell> bell;
    {
      std::lock_guard lock(mutex_);
      bool free = writer ? (!writing_ && readers_ == 0 && queue_.empty()) : (!writing_ && queue_.empty());
      if (free) {
        grant(writer);
        co_return;
      }
      bell = detail::make_bell(ex);
      queue_.push_back({writer, bell});
    }
    // The granter has already counted us in when it rings.
    co_await bell->async_receive(asio::use_awaitable);
  }

  void grant(bool writer) {
    if (writer)
      writing_ = true;
    else
      ++readers_;
  }

  void release(bool writer) {
    std::vector<std::shared_ptr<detail::Bell>> wake;
    {
      std::lock_guard lock(mutex_);
      if (writer)
        writing_ = false;
      else
        --readers_;
      while (!queue_.empty() && !writing_) {
        auto& next = queue_.front();
        if (next.writer) {
          if (readers_ != 0) break;
          grant(true);
        } else {
          grant(false);
        }
        wake.push_back(std::move(next.bell));
        queue_.pop_front();
      }
    }
    for (auto& b : wake) detail::ring(*b);
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writing_ = false;
  std::deque<Waiter> queue_;
  T value_;
};

class AsyncSemaphore {
public:
  class Permit {
  public:
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ~Permit() {
      if (owner_) owner_->release();
    }

  private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* o) : owner_(o) {}
    AsyncSemaphore* owner_;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Bell> bell;
    {
      std::lock_guard lock(mutex_);
      if (available_ > 0 && queue_.empty()) {
        --available_;
        co_return Permit(this);
      }
      bell = detail::make_bell(ex);
      queue_.push_back(bell);
    }
    co_await bell->async_receive(asio::use_awaitable);
    co_return Permit(this);
  }

  std::size_t available() {
    std::lock_guard lock(mutex_);
    return available_;
  }

private:
  void release() {
    std::shared_ptr<detail::Bell> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        ++available_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    detail::ring(*next);
  }

  std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<detail::Bell>> queue_;
};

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

    // Waits for the next value. A wait cancelled while still waiting loses nothing, but a value taken as
    // the cancellation comes (an awaitable operator racing two receivers) is lost: to wait on several
    // receivers, give them one doorbell (use_bell) and poll each with try_recv.
    asio::awaitable<Received<T>> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        {
          std::lock_guard lock(shared_->mutex);
          if (auto got = take_locked()) co_return std::move(*got);
          if (!bell_) {
            bell_ = detail::make_bell(ex);
            shared_->bells.push_back(bell_);
            continue;
          }
        }
        co_await bell_->async_receive(asio::use_awaitable);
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

    // Waits until the value differs from the one last seen by this receiver, then marks it seen.
    asio::awaitable<void> changed() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        {
          std::lock_guard lock(shared_->mutex);
          if (shared_->version != seen_) {
            seen_ = shared_->version;
            co_return;
          }
          if (!bell_) {
            bell_ = detail::make_bell(ex);
            shared_->bells.push_back(bell_);
            continue;
          }
        }
        co_await bell_->async_receive(asio::use_awaitable);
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
