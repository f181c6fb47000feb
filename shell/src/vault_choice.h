#pragma once
// Making a folder the vault: its checks, its display name, and the switch of everything served.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/errors.h"
#include "pellix/host/core/state.h"

namespace pellix::shell {

// The name trimmed; when nothing is left, the path with its trailing slashes and backslashes cut.
std::string vault_display_name(std::string_view path, std::string_view name);

// Checks the folder, saves it as the vault and serves it. The path is used exactly as sent.
asio::awaitable<std::expected<void, host::HostError>> set_vault(host::HostRef state, std::string path_text,
                                                                std::string name);

// The drives as the first screen shows them: path, name, label, kind, free, total, ready.
std::string drives_json(const std::vector<host::DriveInfo>& drives);

}  // namespace pellix::shell
