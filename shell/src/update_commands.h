#pragma once
// The update commands of the dashboard: the release check, the verified download with its progress
// events, and the start of the verified installer followed by the program's end.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "pellix/shell/commands.h"
#include "pellix/update/client.h"
#include "pellix/update/release.h"

namespace pellix::shell {

inline constexpr std::string_view update_progress_event = "pellix://update-progress";
// Lets the answer of install_update reach the page before the window goes.
inline constexpr std::chrono::milliseconds installer_grace{600};

// Where the updater goes and what it trusts; the program keeps the defaults, tests point it at a
// loopback server.
void set_updater_settings(update::UpdaterSettings settings);

// The work of each command apart from the framework; blocking, for the blocking pool.
// The answer is the JSON text of the Release, or null.
std::expected<std::string, CommandError> check_update_answer();
// The answer is the JSON text of the verified installer's path; `progress` gets each [had, total]
// payload. The verified file is remembered as the only one install_update will start.
std::expected<std::string, CommandError> download_update_answer(const update::Release& release,
                                                                const std::function<void(std::string)>& progress);
// Starts the remembered installer when `path` names it and it is unchanged.
std::expected<void, CommandError> start_downloaded_installer(std::string_view path);
// Forgets the remembered installer; for tests.
void forget_downloaded_installer();

asio::awaitable<CommandResult> check_update_command(const CommandContext& ctx);
asio::awaitable<CommandResult> download_update_command(const CommandContext& ctx);
asio::awaitable<CommandResult> install_update_command(const CommandContext& ctx);

}  // namespace pellix::shell
