#pragma once
// The library scan task and its scheduling, the arrivals task that keeps the library and the
// collections current between scans, the artwork run both end with, the measuring of the library
// videos' picture sizes, and the replacement of the vault's watcher that the arrivals task follows.
// Log lines go to "pellix_host::server".

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/media/quality.h"

namespace pellix::host {
class HostState;
class WatchHandle;
class Vault;

// Each starts its task with its own reference to the state and returns at once: a scan (or one more
// after the running one), and a scan with the arrivals task beside it.
void request_scan(const std::shared_ptr<HostState>& state);
void start_scanning(const std::shared_ptr<HostState>& state);
}  // namespace pellix::host

namespace pellix::host::media {

// How long the vault must stay quiet before the arrivals task files what changed.
inline constexpr std::chrono::seconds arrivals_quiet_time{8};
// Measured sizes are saved after every this many probes.
inline constexpr std::size_t sizes_saved_every = 12;

// Runs one scan pass, then: clears `scanning`, starts the picture-size measuring, logs a failure or
// tells the devices of a change, and when more scans were asked for meanwhile waits out the throttle
// (not when the vault changed during the pass) and asks again.
asio::awaitable<void> library_scan_task(std::shared_ptr<HostState> state);

// One pass over the served vault: true when the items or the collections changed.
asio::awaitable<std::expected<bool, HostError>> scan_pass_once(std::shared_ptr<HostState> state);

// Files arrived paths into the collections of the vault that `served` names; true when they changed.
asio::awaitable<bool> refresh_collections(std::vector<std::string> paths, std::shared_ptr<HostState> state,
                                          Vault served);

// Fetches missing posters when posters are on, then sets every item's `hasArt` and picture sizes.
asio::awaitable<void> artwork_run(std::shared_ptr<HostState> state, std::vector<LibraryItem>& items);

// Sends "library_changed" to the devices that watch the vault.
asio::awaitable<void> announce_library_changed(HostState& state);

// Files the watcher's changes between scans; runs for the life of the process. `quiet` is the time
// without a change after which a batch is filed.
asio::awaitable<void> arrivals_task(std::shared_ptr<HostState> state);
asio::awaitable<void> arrivals_task(std::shared_ptr<HostState> state, std::chrono::nanoseconds quiet);

// Puts `watcher` (or none) in place of the current one and tells the arrivals task; false (and
// nothing changed) when the wait for the watcher's lock is called off.
asio::awaitable<bool> wait_notified(HostState& state, std::shared_ptr<WatchHandle> watcher);

// Starts the measuring task when the library is on, libmpv is there and no measuring task runs.
void start_measuring_sizes(const std::shared_ptr<HostState>& state);
// Measures, one video at a time, every library video that has no entry in the picture-size store.
asio::awaitable<void> measure_picture_sizes(std::shared_ptr<HostState> state);
// Saves the store, then writes the sizes into the items; nothing when another vault was loaded since
// `served` was read. The store only grows: a key that no video of this run needs (`wanted`) stays,
// for a video that a pass which stopped early, or a drive briefly incomplete, left out is then not
// measured again.
asio::awaitable<void> store_picture_sizes(std::shared_ptr<HostState> state, const std::vector<SizeWanted>& wanted,
                                          Vault served);

}  // namespace pellix::host::media
