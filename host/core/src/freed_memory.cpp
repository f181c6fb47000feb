#include "pellix/host/core/freed_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "pellix/host/core/limits.h"
#include "pellix/platform/memory.h"

namespace pellix::host {

bool BusyReturns::ended(Clock::time_point now, const std::function<std::uint64_t()>& free_bytes) {
  std::lock_guard lock(mutex_);
  if (looked_ && now - *looked_ < freed_memory_look_interval) return false;
  looked_ = now;
  const auto free = free_bytes();
  least_free_ = std::min(least_free_.value_or(free), free);
  if (given_back_ && now - *given_back_ < freed_memory_busy_interval) return false;
  if (free - *least_free_ < freed_memory_busy_bytes) return false;
  given_back_ = now;
  return true;
}

void BusyReturns::given_back(Clock::time_point now, std::uint64_t free_bytes) {
  std::lock_guard lock(mutex_);
  given_back_ = now;
  least_free_ = free_bytes;
}

namespace {

// One wait at a time; ends during it make it wait again.
std::atomic<std::uint64_t> ends{0};
std::atomic<bool> waiting{false};
BusyReturns busy;

void give_back() {
  platform::return_freed_memory();
  busy.given_back(BusyReturns::Clock::now(), platform::heap_free_bytes());
}

// However the wait ends, even unrun with its pool (a test's) gone, the next end may start one.
struct Wait {
  ~Wait() { waiting.store(false); }
};

void return_once_quiet(const asio::any_io_executor& timers, asio::thread_pool& pool, std::uint64_t seen,
                       std::shared_ptr<Wait> wait) {
  auto timer = std::make_shared<asio::steady_timer>(timers, freed_memory_quiet_time);
  timer->async_wait([timers, &pool, timer, seen, wait = std::move(wait)](std::error_code ec) mutable {
    if (ec) return;
    if (auto now = ends.load(); now != seen) return return_once_quiet(timers, pool, now, std::move(wait));
    // An end that comes from here on starts a wait of its own; one that came just now found this one
    // still set, and its memory was freed before it came.
    wait.reset();
    asio::post(pool, give_back);
  });
}

}  // namespace

void transfer_ended(const asio::any_io_executor& timers, asio::thread_pool& pool) {
  auto seen = ends.fetch_add(1) + 1;
  if (!waiting.exchange(true)) return_once_quiet(timers, pool, seen, std::make_shared<Wait>());
  if (busy.ended(BusyReturns::Clock::now(), platform::heap_free_bytes)) asio::post(pool, give_back);
}

}  // namespace pellix::host
