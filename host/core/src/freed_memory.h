#pragma once
// The memory a burst of transfers freed goes back to the system once the burst is over. The threads
// that carried it (the runtime's, the pools', a compressor's own) keep what they freed in their own
// arenas of the allocator, resident until that same thread allocates as much again; a household PC
// should not carry a burst's peak for as long as the host runs.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace pellix::host {

// A transfer has ended (a connection, a Read or a batch reply, sent or dropped). Once none has ended
// for `freed_memory_quiet_time` (timed on `timers`, whose sockets already hold the descriptors a timer
// needs), the heap's freed pages go back to the system, on `pool`.
void transfer_ended(const asio::any_io_executor& timers, asio::thread_pool& pool);

}  // namespace pellix::host
