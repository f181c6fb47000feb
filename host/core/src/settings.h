#pragma once
// "host.json": where it is, the first start, reading it at start, the identity kept in it, and saving
// it after every stored change; and the check that a vault folder is usable.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pellix/host/core/config.h"
#include "pellix/host/core/errors.h"
#include "pellix/net/tls.h"

namespace pellix::host {

class HostState;

// APPDATA, else XDG_CONFIG_HOME, else $HOME/.config, else the working folder; then Pellix/host.json.
// An empty variable counts as unset, so the file never depends on the working folder by accident.
std::filesystem::path config_path();
// COMPUTERNAME, else HOSTNAME, else "Pellix Host".
std::string default_host_name();

// Reads "host.json", or on first start makes a new identity and the default settings and writes the
// file at once. A file that does not parse stops the start with the sentence that says what to do.
std::expected<HostConfig, HostError> load_config(const std::filesystem::path& path, std::string_view host_name);
std::expected<HostConfig, HostError> new_config(std::string_view host_name);
std::expected<net::HostIdentity, HostError> load_identity(const HostConfig& config);
// Indented, through host.tmp renamed over the file; the file 0600 and the folders it makes 0700 (a
// folder that was there keeps its mode).
std::expected<void, HostError> write_config(const HostConfig& config, const std::filesystem::path& path);
// Copies the devices, the profiles and their sign-ins, and the settings (each under its own lock, one
// after the other) and writes them. Must not be called while holding any of those three locks.
std::expected<void, HostError> save_config(HostState& state);
// Saves the settings with `change` made to them, and makes it in memory only once the file holds it:
// after a failed save the settings are as they were.
std::expected<void, HostError> save_config_with(HostState& state, const std::function<void(HostConfig&)>& change);
// Saves when the devices, the profiles or their sign-ins are not as the file was last given them (a
// device's last_seen and a sign-in's last_used move for up to an hour without a save of their own), as
// the program does on its way out; answers whether it saved.
std::expected<bool, HostError> save_config_if_changed(HostState& state);


}  // namespace pellix::host
