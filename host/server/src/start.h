#pragma once

#include <expected>
#include <filesystem>

#include "pellix/host/core/config.h"
#include "pellix/host/core/errors.h"
#include "pellix/host/core/state.h"

namespace pellix::host {

// Host start: the identity, the devices (those without an id unseen for 30 days let go), the vault
// and its watcher, every per-vault store, the profiles (expired sign-ins dropped) and the conversion
// state; and the picture library. Runs on the main thread before any task uses the state.
std::expected<HostRef, HostError> start_host(HostConfig config, std::filesystem::path config_path,
                                             HostOptions options = {});

}  // namespace pellix::host
