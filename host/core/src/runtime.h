#pragma once
// The asynchronous runtime every host task runs on: one io_context run by one thread per processor, a
// thread pool for blocking work (files, hashing, pictures, walks), which tasks only await, a bounded
// pool for long jobs that devices start (archives), so that however many run a short file job always
// finds a thread, and a small pool of its own for blocking calls to outside web services, so that a
// slow service never holds the threads file work needs.
//
//   auto& rt = Runtime::shared();
//   spawn(rt.executor(), some_task(state));                      // detached; failures are reported
//   auto n = co_await run_blocking([&] { return count_files(); }); // from inside a task
//   auto found = co_await run_job(pool, job);  // a job whose throw is an answer, not the task's end
//
// The coroutine rule: an awaited call is handed named values, or lambdas whose captures have no
// destructor (references, pointers, numbers). g++ 12 destroys a temporary with a destructor inside a
// co_await expression twice, so a string, a lambda capturing one, or any such object made inside the
// expression is freed twice. Name it on the line before.
//
// The strand rule: every awaitable `||` or `&&` (asio's awaitable operators) runs on a strand. The
// operators cancel the other branches from the thread where one ends; on no strand that cancel races
// the other branch's own end and reaches a cancellation slot already freed. A task that may run on no
// strand awaits its race through `stranded`. Even on a strand, `||` drops what a losing branch had
// already taken: a side that must not lose a value keeps it outside the race (the change feed, the
// device side of a live conversion).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/sync.h"

namespace pellix::host {

// Threads of the pool for outside web services.
inline constexpr std::size_t web_threads = 4;

class Runtime {
public:
  // `workers` threads run tasks (0: one per processor); `blocking` threads run blocking work.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime, made on first use; it lives until the process ends.
  static Runtime& shared();

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t blocking_threads() const { return blocking_threads_; }
  asio::thread_pool& long_pool() { return long_; }
  asio::thread_pool& web_pool() { return web_; }

  // Stops the workers and waits for them, then for the blocking, long and web work (tests; the shared
  // runtime stops only its workers, at exit).
  void stop();

private:
  void stop_workers();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::size_t blocking_threads_;
  asio::thread_pool blocking_;
  asio::thread_pool long_;
  asio::thread_pool web_{web_threads};
  std::vector<std::thread> workers_;
};

// Called with the message of a task that ended by failing (a broken lock gives the lock's name). The
// default logs "panic: {}" at ERROR; the shell installs its own.
void set_task_failure_handler(std::function<void(std::string_view)> handler);
void report_task_failure(std::string_view message);
std::string describe_exception(const std::exception_ptr& e);

// Starts a task and does not wait for it; its handle is dropped at once.
template <class Executor, class Awaitable>
void spawn(Executor&& ex, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(task), [](std::exception_ptr e, auto&&...) {
    if (e) report_task_failure(describe_exception(e));
  });
}

// By the target's type: Asio's target<T>() casts whatever the target is.
inline bool is_strand(const asio::any_io_executor& ex) {
  const auto& type = ex.target_type();
  return type == typeid(asio::strand<asio::any_io_executor>) || type == typeid(asio::strand<asio::io_context::executor_type>);
}

// Awaits `task` on the caller's strand, or on a strand of its own when the caller is on none (the
// strand rule above).
template <class T>
asio::awaitable<T> stranded(asio::awaitable<T> task) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

namespace detail {

// A coroutine function rather than a capturing coroutine lambda: g++ 12 destroys the captures of a
// lambda coroutine handed to co_spawn twice. (It also destroys twice a temporary with a destructor
// inside any co_await expression: pass jobs that own data as named values.)
template <class F>
asio::awaitable<std::invoke_result_t<F>> call_job(F f) {
  co_return f();
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the calling task on its own executor with the result.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  co_return co_await asio::co_spawn(pool.get_executor(), detail::call_job(std::move(f)), asio::use_awaitable);
}

template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  co_return co_await run_blocking(Runtime::shared().blocking_pool(), std::move(f));
}

// A blocking job that failed instead of answering: BadRequest "a background task failed: {}".
HostError background_task_error(std::string_view failure);

// What run_job makes of the text of a job's throw (describe_exception).
using JobFailure = HostError (*)(std::string_view failure);

// Runs `f` on `pool` like run_blocking, for work whose failure is an answer rather than the end of the
// task: a job that throws gives `failed(what it threw)`. The one exception is a broken lock, which
// always ends the task (LockBroken goes on up, see sync.h).
template <class F>
auto run_job(asio::thread_pool& pool, F f, JobFailure failed = background_task_error)
    -> asio::awaitable<std::expected<std::invoke_result_t<F>, HostError>> {
  using R = std::invoke_result_t<F>;
  std::expected<R, HostError> out = std::unexpected(failed("the job did not run"));
  try {
    if constexpr (std::is_void_v<R>) {
      co_await run_blocking(pool, std::move(f));
      out = std::expected<R, HostError>{};
    } else {
      out = co_await run_blocking(pool, std::move(f));
    }
  } catch (const LockBroken&) {
    throw;
  } catch (...) {
    out = std::unexpected(failed(describe_exception(std::current_exception())));
  }
  co_return out;
}

// A job posted to a pool whose outcome one thread will want: whichever comes first, a thread of the
// pool or the one that wants it, runs it, so that thread never waits for a job still queued behind it
// (every thread of the pool may be such a waiter). One dropped unfinished is finished first, as the
// job may hold references to what its owner frees. The job must not throw.
template <class R>
class SharedJob {
public:
  SharedJob() = default;
  template <class F>
  SharedJob(asio::thread_pool& pool, F job) : state_(std::make_shared<State>(std::move(job))) {
    asio::post(pool, [state = state_] {
      if (state->claim()) state->run();
    });
  }
  SharedJob(SharedJob&&) noexcept = default;
  SharedJob& operator=(SharedJob&& other) noexcept {
    if (this != &other) {
      if (state_) finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SharedJob() {
    if (state_) finish();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Its outcome, once it is over; the job is then none.
  R finish() {
    auto state = std::move(state_);
    if (state->claim()) {
      state->run();
    } else {
      std::unique_lock lock(state->mutex);
      state->over.wait(lock, [&] { return state->done; });
    }
    return std::move(*state->result);
  }

private:
  struct State {
    explicit State(std::function<R()> job) : job(std::move(job)) {}
    std::function<R()> job;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable over;
    bool done = false;
    std::optional<R> result;

    bool claim() { return !claimed.exchange(true); }
    void run() {
      auto got = job();
      std::lock_guard lock(mutex);
      result.emplace(std::move(got));
      done = true;
      over.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace pellix::host
