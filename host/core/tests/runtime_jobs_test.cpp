#include "pellix/host/core/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_support.h"

using namespace pellix::host;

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
