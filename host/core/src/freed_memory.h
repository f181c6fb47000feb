#pragma once
// The memory a burst of transfers freed goes back to the system once the burst is over. The threads
// that carried it (the runtime's, the pools', a compressor's own) keep what they freed in their own
// arenas of the allocator, resident until that same thread allocates as much again; a household PC
// should not carry a burst's peak for as long as the host runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace pellix::host {

// A transfer has ended (a connection, a Read or a batch reply, sent or dropped). Once none has ended
// for `freed_memory_quiet_time` (timed on `timers`, whose sockets already hold the descriptors a timer
// needs), the heap's freed pages go back to the system, on `pool`; while transfers go on, as
// BusyReturns says.
void transfer_ended(const asio::any_io_executor& timers, asio::thread_pool& pool);

// When a burst's freed pages go back while transfers go on: at a transfer's end, once the heap holds
// `freed_memory_busy_bytes` more free than the least it was seen to hold since they last went back
// (what was free then had gone back, or has been used again since), and not within
// `freed_memory_busy_interval` of their last going back. The heap is counted once every
// `freed_memory_look_interval` at most.
class BusyReturns {
public:
  using Clock = std::chrono::steady_clock;

  // A transfer ended at `now`; `free_bytes` counts what the heap holds free, asked only when a look is
  // due. True: the freed pages go back now, and given_back follows once they have.
  bool ended(Clock::time_point now, const std::function<std::uint64_t()>& free_bytes);
  // The freed pages went back at `now` (by this rule or once the host was quiet), the heap then
  // holding `free_bytes` free.
  void given_back(Clock::time_point now, std::uint64_t free_bytes);

private:
  std::mutex mutex_;
  std::optional<Clock::time_point> looked_;      // guarded by mutex_
  std::optional<Clock::time_point> given_back_;  // guarded by mutex_
  std::optional<std::uint64_t> least_free_;      // since given_back_; guarded by mutex_
};

}  // namespace pellix::host
