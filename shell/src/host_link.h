#pragma once
// What the shell asks of the host core and the request service, in one place: loading the settings,
// host start, sharing start, and the status snapshot.

#include <asio/awaitable.hpp>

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

// The HostStatus record of the running host, as JSON; it logs how long it took.
asio::awaitable<std::string> status_snapshot_json(std::shared_ptr<AppState> state);

}  // namespace pellix::shell
