// Choosing the shared drive, the drives to choose from, and opening the settings and vault folders
// in the file browser.
#include <fmt/format.h>

#include <filesystem>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/text.h"
#include "pellix/host/server/ui.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/args.h"
#include "pellix/shell/command_tasks.h"
#include "pellix/shell/vault_choice.h"

namespace pellix::shell {

namespace fs = std::filesystem;

asio::awaitable<CommandResult> choose_vault_command(const CommandContext& ctx) {
  PELLIX_ARG(path, ctx.string_arg("path"));
  PELLIX_ARG(name, ctx.string_arg("name"));
  auto done = co_await host::choose_vault(ctx.state()->host, std::move(path), std::move(name));
  if (!done) co_return host_failure(std::move(done.error()));
  co_return co_await status_answer(ctx);
}

std::string drives_json(const std::vector<host::DriveInfo>& drives) {
  std::vector<host::DriveView> views;
  views.reserve(drives.size());
  for (const auto& d : drives) {
    views.push_back({d.root, host::drive_name(d), std::string(host::text::trim(d.label)), d.kind, d.free, d.total,
                     d.total != 0});
  }
  return host::write_drive_views(views);
}

asio::awaitable<CommandResult> list_drives_command(const CommandContext&) {
  // Slow or sleeping drives keep a thread of the blocking pool waiting, never a task's worker.
  std::vector<host::DriveInfo> drives;
  auto job = [] { return host::list_drives(); };
  // A job that did not finish gives no drives.
  if (auto listed = co_await host::run_job(host::Runtime::shared().blocking_pool(), std::move(job)))
    drives = std::move(*listed);
  co_return drives_json(drives);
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
