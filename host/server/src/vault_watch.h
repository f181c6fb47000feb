#pragma once
// The served vault: choosing one, the stores that belong to it, and the watch that every 3 s looks
// whether the configured folder is there, stops serving a vault that went and reloads one that came back.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/state.h"

namespace pellix::host {

inline constexpr auto vault_watch_interval = std::chrono::seconds(3);

// The stores that belong to one vault, read together so that a vault is never served with another's.
struct VaultStores {
  Library library;
  CollectionsState collections;
  PerVault<Progress> progress;
  PerVault<Stars> stars;
  PictureSizes picture_sizes;
  // What was cut from a store past its bound as it loaded, saved as soon as it is installed.
  bool progress_cut = false;
  bool stars_cut = false;
};

// The stores of the vault chosen as `vault` (none: no vault chosen, every store empty and fileless),
// from the host's data folder; the library index only while the library is on. A store past its bound
// is cut by the parties of `makers`, and what went is logged.
VaultStores load_vault_stores(const std::filesystem::path& data, const std::optional<std::filesystem::path>& vault,
                              bool library_enabled, const ProfileMakers& makers = {});
// Swaps them in, each under its own lock, with an empty subtitles store, and saves a store that was cut.
void install_vault_stores(HostState& state, VaultStores stores);

// The name trimmed; when nothing is left, the path with its trailing slashes and backslashes cut.
std::string vault_display_name(std::string_view path, std::string_view name);
// Checks the folder, saves it as the vault and serves it. The path is used exactly as sent.
asio::awaitable<std::expected<void, HostError>> choose_vault(std::shared_ptr<HostState> state, std::string path_text,
                                                             std::string name);

// Never returns.
asio::awaitable<void> vault_watch(std::shared_ptr<HostState> state);
// Starts the watch with its own reference to the state and returns at once.
void spawn_vault_watch(const std::shared_ptr<HostState>& state);
// One cycle of the watch (after its wait).
asio::awaitable<void> vault_watch_cycle(HostState& state);
// Serves `root` (just checked from the folder the settings name): new watcher, every store of that
// folder loaded, a scan requested and "resynchronise" published. Two reloads never run at once; one
// that a later choice overtook does nothing.
asio::awaitable<void> reload_vault(std::shared_ptr<HostState> state, VaultRoot root);

}  // namespace pellix::host
