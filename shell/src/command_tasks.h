#pragma once
// The tasks behind the command table, each group in a file of its own; the table in commands.cpp
// names them. A new group adds its declarations here and its file beside the others.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "pellix/host/server/host.h"
#include "pellix/shell/commands.h"

// Reads one argument into `var`, or ends the task with its "invalid args" text.
#define PELLIX_ARG(var, expr)                                      \
  auto var##_read = (expr);                                        \
  if (!var##_read) co_return std::unexpected(var##_read.error()); \
  [[maybe_unused]] auto var = std::move(*var##_read)

namespace pellix::shell {

// A host failure as the page receives it.
inline CommandResult host_failure(host::HostError error) { return std::unexpected(into_command_error(std::move(error))); }

// The fresh HostStatus, which every setter answers.
asio::awaitable<CommandResult> status_answer(const CommandContext& ctx);

// JSON's true or false.
inline std::string json_bool(bool value) { return value ? "true" : "false"; }

// Status and build information (commands.cpp).
asio::awaitable<CommandResult> status_command(const CommandContext& ctx);
asio::awaitable<CommandResult> app_version_command(const CommandContext& ctx);
asio::awaitable<CommandResult> build_info_command(const CommandContext& ctx);

// Updates: update_commands.h.

// Devices and pairing (device_commands.cpp).
asio::awaitable<CommandResult> devices_command(const CommandContext& ctx);
asio::awaitable<CommandResult> revoke_device_command(const CommandContext& ctx);
asio::awaitable<CommandResult> rename_device_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_device_writable_command(const CommandContext& ctx);
asio::awaitable<CommandResult> pending_pairings_command(const CommandContext& ctx);
asio::awaitable<CommandResult> deny_pairing_command(const CommandContext& ctx);

// Host, conversion and profile settings (settings_commands.cpp).
asio::awaitable<CommandResult> set_host_name_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_require_pin_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_start_with_windows_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_conversion_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_conversion_at_once_command(const CommandContext& ctx);
asio::awaitable<CommandResult> measure_conversion_command(const CommandContext& ctx);
asio::awaitable<CommandResult> reset_profile_pin_command(const CommandContext& ctx);
asio::awaitable<CommandResult> remove_profile_command(const CommandContext& ctx);

// The library (library_commands.cpp).
asio::awaitable<CommandResult> set_library_enabled_command(const CommandContext& ctx);
asio::awaitable<CommandResult> rescan_library_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_posters_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_tmdb_key_command(const CommandContext& ctx);
asio::awaitable<CommandResult> set_sections_command(const CommandContext& ctx);

// The vault, its folders and the drives (vault_commands.cpp).
asio::awaitable<CommandResult> choose_vault_command(const CommandContext& ctx);
asio::awaitable<CommandResult> list_drives_command(const CommandContext& ctx);
asio::awaitable<CommandResult> open_log_folder_command(const CommandContext& ctx);
asio::awaitable<CommandResult> open_vault_folder_command(const CommandContext& ctx);

}  // namespace pellix::shell
