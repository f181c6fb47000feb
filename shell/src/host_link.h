#pragma once
// What the shell asks of the host core and the request service, in one place: loading the settings,
// host start, sharing start, and the status snapshot.

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "pellix/host/server/host.h"

namespace pellix::shell {

struct AppState;

// Loads "host.json" (or writes it on a first start), hands over the video library and converter
// found in the resource folder's "lib", and starts the host. The error is the failure's own text.
std::expected<host::HostRef, std::string> load_and_start_host(const std::filesystem::path& config_file,
                                                              const std::optional<std::filesystem::path>& resource_dir,
                                                              std::uint16_t* port);

// Starts sharing on the runtime; it keeps its own references to the state's shared cells.
void start_sharing(AppState& state, std::uint16_t port);

// How long the page may leave the transfer rates unmeasured before the shell measures them itself,
// and how often the shell looks: the page's devices poll measures every second while its window is
// shown and not at all while it is hidden.
inline constexpr std::chrono::milliseconds rates_quiet{1500};
inline constexpr std::chrono::milliseconds rates_look{500};

// Keeps the state's transfer rates measured while the page does not ask (a rate is measured between
// two measuring calls), for as long as the state lives.
void keep_rates_measured(const std::shared_ptr<AppState>& state);

// The HostStatus record of the running host, as JSON; it logs how long it took.
asio::awaitable<std::string> status_snapshot_json(std::shared_ptr<AppState> state);

}  // namespace pellix::shell
