#pragma once
// The library scan task and the arrivals task as the host core starts them, and the replacement of
// the vault's watcher that both follow.

#include <memory>

#include <asio/awaitable.hpp>

namespace pellix::host {
class HostState;
class WatchHandle;
}  // namespace pellix::host

namespace pellix::host::media {

// Runs one scan; when it ends it clears `scanning`, and when more scans were asked for meanwhile it
// waits out the throttle (not when the vault changed during the scan) and asks again.
asio::awaitable<void> library_scan_task(std::shared_ptr<HostState> state);
// Files the watcher's new arrivals between scans; runs for the life of the process.
asio::awaitable<void> arrivals_task(std::shared_ptr<HostState> state);
// Puts `watcher` (or none) in place of the current one and tells the arrivals task.
asio::awaitable<void> wait_notified(HostState& state, std::shared_ptr<WatchHandle> watcher);

}  // namespace pellix::host::media
