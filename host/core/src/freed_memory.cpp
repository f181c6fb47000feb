#include "pellix/host/core/freed_memory.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio/steady_timer.hpp>

#include "pellix/host/core/limits.h"
#include "pellix/platform/memory.h"

namespace pellix::host {

namespace {

// One wait at a time; ends during it make it wait again.
std::atomic<std::uint64_t> ends{0};
std::atomic<bool> waiting{false};

void return_once_quiet(asio::thread_pool& pool, std::uint64_t seen) {
  auto timer = std::make_shared<asio::steady_timer>(pool.get_executor(), freed_memory_quiet_time);
  timer->async_wait([&pool, timer, seen](std::error_code ec) {
    if (ec) return;
    if (auto now = ends.load(); now != seen) return return_once_quiet(pool, now);
    waiting.store(false);
    // An end that came just now found the wait still set; its memory was freed before it came.
    platform::return_freed_memory();
  });
}

}  // namespace

void transfer_ended(asio::thread_pool& pool) {
  auto seen = ends.fetch_add(1) + 1;
  if (!waiting.exchange(true)) return_once_quiet(pool, seen);
}

}  // namespace pellix::host
