// Choosing the shared drive, the drives to choose from, and opening the settings and vault folders
// in the file browser.
#include <fmt/format.h>

#include <filesystem>

#include "pellix/host/server/host.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/args.h"
#include "pellix/shell/command_tasks.h"

namespace pellix::shell {

namespace fs = std::filesystem;

asio::awaitable<CommandResult> choose_vault_command(const CommandContext& ctx) {
  PELLIX_ARG(path, ctx.string_arg("path"));
  PELLIX_ARG(name, ctx.string_arg("name"));
  auto done = co_await host::choose_vault(ctx.state()->host, std::move(path), std::move(name));
  if (!done) co_return host_failure(std::move(done.error()));
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> list_drives_command(const CommandContext&) {
  co_return co_await host::dashboard::drives_json();
}

asio::awaitable<CommandResult> open_log_folder_command(const CommandContext& ctx) {
  fs::path config_file = host::config_path();
  if (!config_file.has_parent_path()) co_return host_failure(host::HostError::not_found("the settings folder"));
  auto opened = ctx.app().open_path(config_file.parent_path());
  if (!opened) co_return host_failure(host::HostError::bad_request(fmt::format("could not open it: {}", opened.error())));
  co_return std::string("null");
}

asio::awaitable<CommandResult> open_vault_folder_command(const CommandContext& ctx) {
  // The folder as stored; the opener tells when it is not there.
  auto vault = host::vault_path(*ctx.state()->host);
  if (!vault) co_return host_failure(host::HostError::not_found_sentence("no drive has been chosen yet"));
  auto opened = ctx.app().open_path(*vault);
  if (!opened) co_return host_failure(host::HostError::bad_request(fmt::format("could not open it: {}", opened.error())));
  co_return std::string("null");
}

}  // namespace pellix::shell
