/*
 * Runs the scan pass, records when it ended and how long it took, and chains a follow-up through
 * request_scan if one was asked for meanwhile. Replacing the watcher bumps vault_changed, which
 * arrivals_task subscribes to.
 */
#include "pellix/host/media/scan.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/state.h"

namespace pellix::host::media {

asio::awaitable<void> library_scan_task(std::shared_ptr<HostState> state) {
  auto began = state->generation->load();
  auto started = state->monotonic_now();
  if (state->scan_pass) co_await state->scan_pass(state);
  auto ended = state->monotonic_now();
  *state->scan_clock.lock() = ScanClock{ended, std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started)};

  // Cleared before the throttle wait, so a request that arrives during the wait starts its own
  // scan.
  state->scanning.store(false);
  if (!state->scan_again.exchange(false)) co_return;
  if (state->generation->load() == began) {
    if (auto wait = scan_wait_remaining(*state); wait > std::chrono::nanoseconds::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  request_scan(state);
}

asio::awaitable<void> arrivals_task(std::shared_ptr<HostState> state) {
  auto changed = state->vault_changed.subscribe();
  for (;;) co_await changed.changed();
}

asio::awaitable<void> wait_notified(HostState& state, std::shared_ptr<WatchHandle> watcher) {
  {
    auto slot = co_await state.change_sender.write();
    *slot = std::move(watcher);
  }
  // Bumped after the slot is filled and released, so whoever wakes can read the new watcher at
  // once.
  state.vault_changed.modify([](std::uint64_t& v) { ++v; });
}

}  // namespace pellix::host::media
