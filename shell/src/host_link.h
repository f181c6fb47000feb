#pragma once
// Everything the shell asks of the host core, in one place: loading the settings, host start,
// sharing start, and the parts of the host state that the status shows.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pellix::shell {

struct AppState;

// The running host as the shell holds it.
struct HostHandle {
  std::shared_ptr<void> state;  // the host state, once the host core provides one
  std::filesystem::path config_file;
};

// The per-device transfer rates the devices command keeps, behind "rates lock".
struct RatesCell {
  std::mutex mutex;  // "rates lock"
};

// The path of "host.json": "APPDATA", else "XDG_CONFIG_HOME", else "$HOME/.config", else the
// working folder; then "Pellix".
std::filesystem::path config_path();

// Loads "host.json" (or creates it on a first start) and starts the host; the error is the
// failure's own text.
std::expected<HostHandle, std::string> load_and_start_host(const std::filesystem::path& config_file,
                                                           const std::optional<std::filesystem::path>& resource_dir);

// Starts sharing on the runtime; it keeps its own references to the state's shared cells.
void start_sharing(AppState& state);

// The HostStatus record of the running host, as JSON.
asio::awaitable<std::string> status_json(std::shared_ptr<AppState> state);

}  // namespace pellix::shell
