#pragma once
// The host state's locks and channels.
//
// Guarded<T>: a value behind a mutex with a name. A holder that fails (an exception leaving the guard's
// scope) leaves the lock broken; every later taker ends its task with the lock's name as the message
// (LockBroken), which the runtime reports like any failed task. This is the only exception the host
// throws on purpose: a broken lock is a broken invariant, not an outside error.
//
// AsyncShared<T>: a value behind an asynchronous read-write lock; waiting suspends the task, not its
// thread. AsyncSemaphore: counted permits. The room and the channels built on the same doorbell have
// files of their own: MemoryRoom (memory_room.h), Broadcast<T> (broadcast.h) and Watch<T>
// (watch_channel.h).
//
// All of them, those three too, wake their waiters through detail::Bell, a doorbell with one waiter at
// a time:
//   - ring() may come from any thread and never runs the waiter: the wait's completion is posted to the
//     waiter's own executor (its associated executor), whose work it holds while the wait is pending.
//   - A ring while nobody waits is kept, once: the next wait completes at once and takes it. Rings do
//     not add up.
//   - A wait can be cancelled through its cancellation slot (terminal, partial or total: a wait has no
//     side effect to undo); it then completes with operation_aborted. A wait completes exactly once:
//     whichever of ring and cancel takes the waiter first decides the outcome. A ring that comes after
//     the cancel took the waiter is kept for the next wait; a ring that took the waiter first is spent,
//     even when the waiter has lost interest by the time it runs. The primitives keep their real state
//     under their own mutexes and look again after every wake, so a spent or spare ring costs nothing.
//   - A second wait while one is pending completes with already_started.
//   - Destroying a bell completes its pending wait with operation_aborted. A wait still pending when
//     its execution context shuts down is dropped with that context's other work: the handler (and
//     the coroutine it would resume) is destroyed unrun.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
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

// A wait stored in a bell; whoever takes it out of the bell completes or drops it, once.
class BellWaiter {
public:
  virtual void complete(std::error_code ec) = 0;  // posts the handler with `ec`; frees the waiter
  virtual void drop() = 0;                        // destroys the handler unrun; frees the waiter
  virtual asio::execution_context& context() = 0;  // of the handler's executor

protected:
  ~BellWaiter() = default;
};

template <class Handler>
class BellWait final : public BellWaiter {
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  using Work = std::decay_t<typename asio::prefer_result<Executor, asio::execution::outstanding_work_t::tracked_t>::type>;

public:
  BellWait(Handler handler, const asio::any_io_executor& fallback)
      : work_(asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(std::error_code ec) override {
    Work work = std::move(work_);
    Handler handler = std::move(handler_);
    delete this;
    // Posted before the work goes, so the executor never looks idle in between.
    asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }
  void drop() override { delete this; }
  asio::execution_context& context() override { return asio::query(work_, asio::execution::context); }

private:
  Work work_;
  Handler handler_;
};

class Bell;

// Holds the bells that have a wait pending on an execution context, so that the context's shutdown
// can drop those waits: a pending handler owns the coroutine frame that owns the bell, a cycle only
// the context's end can break.
class BellService final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;
  explicit BellService(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Called with the bell's mutex held. False once the context has shut down.
  bool add(Bell& bell);
  void remove(Bell& bell);

private:
  void shutdown() override;
  void unlink_locked(Bell& bell);

  std::mutex mutex_;
  bool shut_ = false;   // guarded by mutex_
  Bell* first_ = nullptr;  // guarded by mutex_
};

// A waiter's doorbell (the contract is at the top of this file). Made only through make_bell: the
// cancellation of a wait finds its bell through a weak pointer.
class Bell : public std::enable_shared_from_this<Bell> {
  struct Made {};

public:
  Bell(Made, asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  ~Bell() {
    BellWaiter* left = nullptr;
    {
      std::lock_guard lock(mutex_);
      left = take_locked();
    }
    if (left) left->complete(asio::error::operation_aborted);
  }

  static std::shared_ptr<Bell> make(asio::any_io_executor executor) {
    return std::make_shared<Bell>(Made{}, std::move(executor));
  }

  void ring() {
    BellWaiter* waiter = nullptr;
    {
      std::lock_guard lock(mutex_);
      waiter = take_locked();
      if (!waiter) {
        rung_ = true;
        return;
      }
    }
    waiter->complete(std::error_code{});
  }

  // Waits for a ring: completes with no error, or operation_aborted when cancelled.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>([this](auto handler) { this->start(std::move(handler)); },
                                                              token);
  }

private:
  friend class BellService;

  struct Cancel {
    std::weak_ptr<Bell> bell;
    std::uint64_t wait;
    void operator()(asio::cancellation_type type) const {
      using C = asio::cancellation_type;
      if ((type & (C::terminal | C::partial | C::total)) == C::none) return;
      if (auto b = bell.lock()) b->cancel(wait);
    }
  };

  template <class Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    BellWaiter* waiter = new BellWait<Handler>(std::move(handler), executor_);
    BellService& service = asio::use_service<BellService>(waiter->context());
    std::error_code at_once;
    {
      std::lock_guard lock(mutex_);
      if (waiter_) {
        at_once = asio::error::already_started;
      } else if (rung_) {
        rung_ = false;
      } else {
        // Installed before a ringer can see the waiter: its completion clears the slot.
        if (slot.is_connected()) slot.template emplace<Cancel>(weak_from_this(), ++waits_);
        waiter_ = waiter;
        wait_ = waits_;
        listed_in_ = service.add(*this) ? &service : nullptr;
        return;
      }
    }
    waiter->complete(at_once);
  }

  void cancel(std::uint64_t wait) {
    BellWaiter* waiter = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_ || wait_ != wait) return;  // rung first, or a wait long over
      waiter = take_locked();
    }
    waiter->complete(asio::error::operation_aborted);
  }

  BellWaiter* take_locked() {
    if (listed_in_) std::exchange(listed_in_, nullptr)->remove(*this);
    return std::exchange(waiter_, nullptr);
  }

  asio::any_io_executor executor_;  // for handlers without an executor of their own
  std::mutex mutex_;
  bool rung_ = false;             // guarded by mutex_
  BellWaiter* waiter_ = nullptr;  // guarded by mutex_
  std::uint64_t wait_ = 0;        // guarded by mutex_: the pending wait's number
  std::uint64_t waits_ = 0;       // guarded by mutex_
  BellService* listed_in_ = nullptr;  // guarded by mutex_
  Bell* prev_ = nullptr;  // guarded by the service's mutex
  Bell* next_ = nullptr;  // guarded by the service's mutex
};

inline bool BellService::add(Bell& bell) {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  bell.prev_ = nullptr;
  bell.next_ = first_;
  if (first_) first_->prev_ = &bell;
  first_ = &bell;
  return true;
}

inline void BellService::remove(Bell& bell) {
  std::lock_guard lock(mutex_);
  unlink_locked(bell);
}

inline void BellService::unlink_locked(Bell& bell) {
  if (bell.prev_)
    bell.prev_->next_ = bell.next_;
  else if (first_ == &bell)
    first_ = bell.next_;
  if (bell.next_) bell.next_->prev_ = bell.prev_;
  bell.prev_ = bell.next_ = nullptr;
}

inline void BellService::shutdown() {
  // Bells take their mutex before this one, so this side only tries theirs: a bell that is busy is
  // left to finish (it takes itself off the list) and the walk starts over.
  std::vector<BellWaiter*> dropped;
  for (bool busy = true; busy;) {
    busy = false;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      for (Bell* bell = first_; bell;) {
        Bell* next = bell->next_;
        if (std::unique_lock held(bell->mutex_, std::try_to_lock); held) {
          bell->listed_in_ = nullptr;
          unlink_locked(*bell);
          dropped.push_back(std::exchange(bell->waiter_, nullptr));
        } else {
          busy = true;
        }
        bell = next;
      }
    }
    if (busy) std::this_thread::yield();
  }
  // Outside every lock: dropping a handler destroys coroutine frames, and with them bells.
  for (auto* waiter : dropped) waiter->drop();
}

inline std::shared_ptr<Bell> make_bell(const asio::any_io_executor& ex) { return Bell::make(ex); }
inline void ring(Bell& bell) { bell.ring(); }

// Waits on the bell of `waiter`, queued in `queue`, until the queue has granted it what it asked
// (no error) or the wait is called off first (its error). Whichever way it ends, the task dropped
// unrun included, no waiter stays queued and nothing granted to it is left that nobody takes.
template <class Queue, class Waiter>
asio::awaitable<std::error_code> wait_granted(Queue& queue, std::shared_ptr<Waiter> waiter) {
  struct Queued {
    Queue& queue;
    Waiter& waiter;
    bool claimed = false;
    ~Queued() {
      if (!claimed) queue.forget(waiter);
    }
  } queued{queue, *waiter};
  for (;;) {
    auto [ec] = co_await waiter->bell->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (queue.granted(*waiter)) {
      queued.claimed = true;
      co_return std::error_code{};
    }
    if (ec) co_return ec;
  }
}

}  // namespace detail

// A read-write lock that suspends waiting tasks. Writers are served in arrival order and block readers
// that come after them, so a writer is never starved. A wait that is called off, or whose task is
// dropped unrun, ends with no guard, leaves no waiter behind and holds nothing; whoever it kept waiting
// goes on.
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

  // None when the wait is called off first.
  asio::awaitable<std::optional<ReadGuard>> read() {
    const bool had = co_await acquire(false);
    if (!had) co_return std::nullopt;
    co_return ReadGuard(this);
  }
  asio::awaitable<std::optional<WriteGuard>> write() {
    const bool had = co_await acquire(true);
    if (!had) co_return std::nullopt;
    co_return WriteGuard(this);
  }

  // For start-up code that runs before any task exists.
  T& unguarded() { return value_; }

private:
  template <class Q, class W>
  friend asio::awaitable<std::error_code> detail::wait_granted(Q&, std::shared_ptr<W>);

  struct Waiter {
    bool writer;
    std::shared_ptr<detail::Bell> bell;
    bool granted = false;  // guarded by mutex_: counted in already
  };

  // False when the wait was called off.
  asio::awaitable<bool> acquire(bool writer) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(Waiter{writer, nullptr});
    {
      std::lock_guard lock(mutex_);
      bool free = writer ? (!writing_ && readers_ == 0 && queue_.empty()) : (!writing_ && queue_.empty());
      if (free) {
        count_in_locked(writer);
        co_return true;
      }
      waiter->bell = detail::make_bell(ex);
      queue_.push_back(waiter);
    }
    const std::error_code called_off = co_await detail::wait_granted(*this, waiter);
    co_return !called_off;
  }

  void count_in_locked(bool writer) {
    if (writer)
      writing_ = true;
    else
      ++readers_;
  }

  // Lets in whoever the queue's order allows now.
  std::vector<std::shared_ptr<detail::Bell>> grant_locked() {
    std::vector<std::shared_ptr<detail::Bell>> woken;
    while (!queue_.empty() && !writing_) {
      auto& next = *queue_.front();
      if (next.writer && readers_ != 0) break;
      count_in_locked(next.writer);
      next.granted = true;
      woken.push_back(next.bell);
      queue_.pop_front();
    }
    return woken;
  }

  bool granted(const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    return waiter.granted;
  }

  void forget(Waiter& waiter) {
    std::vector<std::shared_ptr<detail::Bell>> woken;
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(queue_, [&](const auto& w) { return w.get() == &waiter; });
      granted = std::exchange(waiter.granted, false);
      // A writer that leaves the queue no longer holds back the readers behind it.
      if (!granted) woken = grant_locked();
    }
    for (auto& bell : woken) detail::ring(*bell);
    if (granted) release(waiter.writer);
  }

  void release(bool writer) {
    std::vector<std::shared_ptr<detail::Bell>> woken;
    {
      std::lock_guard lock(mutex_);
      if (writer)
        writing_ = false;
      else
        --readers_;
      woken = grant_locked();
    }
    for (auto& bell : woken) detail::ring(*bell);
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;                      // guarded by mutex_
  bool writing_ = false;                         // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> queue_;    // guarded by mutex_, oldest first
  T value_;
};

// Counted permits, each taken for an owner (a device, or the host's own work under the empty name).
// `kept` of them are kept for owners that hold none: an owner that holds a permit takes another only
// while more than `kept` are free, so an owner that comes later finds one at once, whatever the others
// hold and however long. Without a place kept an owner alone may take every permit. A permit given
// back while others wait goes to the waiter whose owner holds the fewest (the longest waiting among
// those) of those that may take it, so that while another owner waits, no owner is handed more than
// its share again. A wait that is cancelled, or whose task is dropped unrun, leaves no waiter behind
// and no permit taken.
class AsyncSemaphore {
  struct Waiter {
    std::string owner;
    std::shared_ptr<detail::Bell> bell;
    bool granted = false;  // guarded by the semaphore's mutex: the permit is counted held already
  };

public:
  class Permit {
  public:
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), holder_(std::move(o.holder_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release(holder_);
    }

  private:
    friend class AsyncSemaphore;
    Permit(AsyncSemaphore* o, std::string holder) : owner_(o), holder_(std::move(holder)) {}
    AsyncSemaphore* owner_;
    std::string holder_;
  };

  explicit AsyncSemaphore(std::size_t permits, std::size_t kept = 0) : available_(permits), kept_(kept) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // None when the wait is cancelled first, as a room's take that is called off.
  asio::awaitable<std::optional<Permit>> acquire(std::string owner = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(Waiter{std::move(owner), nullptr});
    {
      std::lock_guard lock(mutex_);
      // Whoever waits may not take what is free (grant_locked leaves no other waiter), so this one
      // passes no one.
      if (may_take_locked(waiter->owner)) {
        --available_;
        ++held_[waiter->owner];
        co_return Permit(this, std::move(waiter->owner));
      }
      waiter->bell = detail::make_bell(ex);
      waiters_.push_back(waiter);
    }
    if (co_await detail::wait_granted(*this, waiter)) co_return std::nullopt;
    co_return Permit(this, waiter->owner);
  }

  std::size_t available() {
    std::lock_guard lock(mutex_);
    return available_;
  }
  // How many wait for a permit: lets a test know a task has come to its wait.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // How many permits `owner` holds now.
  std::size_t held_by(const std::string& owner) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(owner);
    return it == held_.end() ? 0 : it->second;
  }

private:
  template <class Q, class W>
  friend asio::awaitable<std::error_code> detail::wait_granted(Q&, std::shared_ptr<W>);

  bool granted(const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    return waiter.granted;
  }

  std::size_t holds_locked(const std::string& owner) const {
    auto it = held_.find(owner);
    return it == held_.end() ? std::size_t{0} : it->second;
  }

  bool may_take_locked(const std::string& owner) const {
    return available_ > kept_ || (available_ > 0 && holds_locked(owner) == 0);
  }

  // Hands what is free to the waiters that may take it, the one whose owner holds fewest first.
  std::vector<std::shared_ptr<detail::Bell>> grant_locked() {
    std::vector<std::shared_ptr<detail::Bell>> woken;
    for (;;) {
      auto chosen = waiters_.end();
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (may_take_locked((*it)->owner) &&
            (chosen == waiters_.end() || holds_locked((*it)->owner) < holds_locked((*chosen)->owner)))
          chosen = it;
      if (chosen == waiters_.end()) return woken;
      --available_;
      (*chosen)->granted = true;
      ++held_[(*chosen)->owner];
      woken.push_back((*chosen)->bell);
      waiters_.erase(chosen);
    }
  }

  void release(const std::string& holder) {
    std::vector<std::shared_ptr<detail::Bell>> woken;
    {
      std::lock_guard lock(mutex_);
      if (auto it = held_.find(holder); it != held_.end() && --it->second == 0) held_.erase(it);
      ++available_;
      woken = grant_locked();
    }
    for (auto& bell : woken) detail::ring(*bell);
  }

  void forget(Waiter& waiter) {
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(waiters_, [&](const auto& w) { return w.get() == &waiter; });
      granted = std::exchange(waiter.granted, false);
    }
    if (granted) release(waiter.owner);
  }

  std::mutex mutex_;
  std::size_t available_;                        // guarded by mutex_
  const std::size_t kept_;                       // free permits only owners holding none may take
  std::map<std::string, std::size_t> held_;      // guarded by mutex_: permits held by each owner
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_, oldest first
};

}  // namespace pellix::host
