#include "pellix/host/core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include <fmt/format.h>

#include "host_support.h"

using namespace pellix::host;
using namespace std::chrono_literals;

namespace {

// g++ 12 destroys a temporary with a non-trivial destructor inside a co_await expression twice, so
// jobs that own data are named first, and temporaries capture by reference.
asio::awaitable<std::size_t> measure(asio::thread_pool& pool, std::string text) {
  auto job = [text] { return text.size(); };
  std::size_t first = co_await run_blocking(pool, job);
  std::size_t second = co_await run_blocking(pool, [&text] { return text.size(); });
  co_return first + second;
}

}  // namespace

TEST(RunBlocking, ANamedJobThatOwnsItsDataIsDestroyedOnce) {
  Runtime rt(1, 1);
  EXPECT_EQ(pellix::host::testing::run(rt, measure(rt.blocking_pool(), std::string(64, 'x'))), 128u);
}

namespace {

struct Failing {
  int kind;  // 0 answers, 1 throws, 2 meets a broken lock
  Guarded<int>* lock;
  int operator()() const {
    if (kind == 1) throw std::runtime_error("the disk fell over");
    if (kind == 2) return *lock->lock();
    return 7;
  }
};

HostError scan_failed(std::string_view failure) { return HostError::unavailable(fmt::format("the scan panicked: {}", failure)); }

asio::awaitable<std::string> job_outcome(asio::thread_pool& pool, Failing job, bool own_rule) {
  std::expected<int, HostError> got = std::unexpected(HostError::bad_request("unset"));
  try {
    if (own_rule)
      got = co_await run_job(pool, job, scan_failed);
    else
      got = co_await run_job(pool, job);
  } catch (const LockBroken& broken) {
    co_return fmt::format("ended: {}", broken.what());
  }
  co_return got ? fmt::format("answer {}", *got) : got.error().text();
}

}  // namespace

TEST(RunJob, AThrowBecomesTheCallersErrorAndABrokenLockEndsTheTask) {
  Runtime rt(1, 1);
  Guarded<int> stars("stars lock");
  try {
    auto g = stars.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  struct Case {
    int kind;
    bool own_rule;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, false, "answer 7"},
                                         {1, false, "a background task failed: the disk fell over"},
                                         {1, true, "the scan panicked: the disk fell over"},
                                         {2, false, "ended: stars lock"},
                                         {2, true, "ended: stars lock"}}) {
    EXPECT_EQ(pellix::host::testing::run(rt, job_outcome(rt.blocking_pool(), Failing{c.kind, &stars}, c.own_rule)), c.want);
  }
}

namespace {

// A gate the test opens by hand; a thread of the pool waits on it.
struct JobGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool reached = false;

  void pass() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reached; });
  }
  void let_through() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// The one thread of `pool`, held at a gate until the test lets it go.
void hold_the_only_thread(asio::thread_pool& pool, JobGate& gate) {
  asio::post(pool, [&gate] { gate.pass(); });
  gate.wait_reached();
}

}  // namespace

TEST(SharedJob, TheOneThatWantsTheOutcomeRunsAJobStillQueued) {
  asio::thread_pool pool(1);
  JobGate gate;
  hold_the_only_thread(pool, gate);
  int runs = 0;
  std::thread::id ran_on;
  SharedJob<int> job(pool, [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    return 42;
  });
  // The pool's only thread is taken: waiting for it would never end.
  auto outcome = std::async(std::launch::async, [&] { return std::pair{job.finish(), std::this_thread::get_id()}; });
  const bool over = outcome.wait_for(60s) == std::future_status::ready;
  gate.let_through();
  ASSERT_TRUE(over) << "the owner waited for a job queued behind a busy pool";
  auto [value, finisher] = outcome.get();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(ran_on, finisher);
  EXPECT_FALSE(job);
  pool.join();  // the pool's turn finds the job taken
  EXPECT_EQ(runs, 1);
}

TEST(SharedJob, TheOwnerWaitsForTheRunThePoolTookUp) {
  asio::thread_pool pool(1);
  JobGate gate;
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  SharedJob<std::string> job(pool, [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    gate.pass();
    return std::string("done");
  });
  gate.wait_reached();
  auto outcome = std::async(std::launch::async, [&] { return job.finish(); });
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout) << "the owner did not wait for the running job";
  gate.let_through();
  EXPECT_EQ(outcome.get(), "done");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(runs.load(), 1);
  pool.join();
}

TEST(SharedJob, OneDroppedUnfinishedIsFinishedFirst) {
  // Dropped while the pool runs it, and dropped (or replaced) while it is still queued: either way the
  // job has written into what its owner holds before the drop returns.
  for (int queued = 0; queued < 2; ++queued) {
    SCOPED_TRACE(queued ? "still queued" : "running on the pool");
    asio::thread_pool pool(1);
    JobGate gate;
    JobGate inside;
    if (queued) hold_the_only_thread(pool, gate);
    auto owned = std::make_unique<int>(0);
    auto job = std::make_unique<SharedJob<int>>(pool, [&inside, &queued, target = owned.get()] {
      if (!queued) inside.pass();
      *target = 7;
      return 0;
    });
    if (!queued) inside.wait_reached();
    auto dropped = std::async(std::launch::async, [&] { job.reset(); });
    if (!queued) {
      EXPECT_EQ(dropped.wait_for(50ms), std::future_status::timeout) << "the drop did not wait for the running job";
      inside.let_through();
    }
    const bool over = dropped.wait_for(60s) == std::future_status::ready;
    gate.let_through();
    ASSERT_TRUE(over);
    EXPECT_EQ(*owned, 7);
    owned.reset();
    pool.join();
  }
  // Replacing one is dropping it.
  asio::thread_pool pool(1);
  JobGate gate;
  hold_the_only_thread(pool, gate);
  int first = 0;
  SharedJob<int> job(pool, [&first] { return first = 1; });
  job = SharedJob<int>(pool, [] { return 2; });
  EXPECT_EQ(first, 1);
  gate.let_through();
  EXPECT_EQ(job.finish(), 2);
  pool.join();
}
