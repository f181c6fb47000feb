#pragma once
// The vault watch: every 3 s it looks whether the configured vault folder is there; it stops serving
// a vault that went and reloads one that came back.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace pellix::host {

class HostState;
struct VaultRoot;

inline constexpr auto vault_watch_interval = std::chrono::seconds(3);

// Never returns.
asio::awaitable<void> vault_watch(std::shared_ptr<HostState> state);
// Starts the watch with its own reference to the state and returns at once.
void spawn_vault_watch(const std::shared_ptr<HostState>& state);
// One cycle of the watch (after its wait).
asio::awaitable<void> vault_watch_cycle(HostState& state);
// Serves `root` (just checked): new watcher, every per-vault store reloaded, a scan requested and
// "resynchronise" published. Two reloads never run at once.
asio::awaitable<void> reload_vault(std::shared_ptr<HostState> state, VaultRoot root);

}  // namespace pellix::host
