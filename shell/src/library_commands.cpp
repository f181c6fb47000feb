// The library switches: films and series, posters and their key, the sections devices show, and a
// scan on request. Each setter saves "host.json" before its follow-up work; a failed save stops it.
#include <filesystem>

#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/text.h"
#include "pellix/host/media/library.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/vault/watch.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/args.h"
#include "pellix/shell/command_tasks.h"

namespace pellix::shell {

asio::awaitable<CommandResult> set_library_enabled_command(const CommandContext& ctx) {
  PELLIX_ARG(enabled, ctx.bool_arg("enabled"));
  host::HostState& host = *ctx.state()->host;
  host.config.lock()->library_enabled = enabled;
  if (auto saved = host::save_config(host); !saved) co_return host_failure(std::move(saved.error()));
  if (enabled) {
    host::request_scan(ctx.state()->host);
  } else {
    // The revision and the time of the last scan stay: only the items go.
    host.library.index.lock()->items.clear();
    if (auto index = host::library_index_file(host)) {
      std::error_code ignored;
      std::filesystem::remove(*index, ignored);
    }
    co_await host::publish_change(host, host::Change::library_changed());
  }
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> rescan_library_command(const CommandContext& ctx) {
  host::request_scan(ctx.state()->host);
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> set_posters_command(const CommandContext& ctx) {
  PELLIX_ARG(enabled, ctx.bool_arg("enabled"));
  host::HostState& host = *ctx.state()->host;
  host.config.lock()->posters = enabled;
  if (auto saved = host::save_config(host); !saved) co_return host_failure(std::move(saved.error()));
  // Every scan ends with the artwork run, which fetches posters only while they are on.
  if (enabled) host::request_scan(ctx.state()->host);
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> set_tmdb_key_command(const CommandContext& ctx) {
  PELLIX_ARG(key, ctx.string_arg("key"));
  host::HostState& host = *ctx.state()->host;
  host.config.lock()->tmdb_key = std::string(host::text::trim(key));
  if (auto saved = host::save_config(host); !saved) co_return host_failure(std::move(saved.error()));
  // The artwork run at the end of this scan reads the new key.
  host::request_scan(ctx.state()->host);
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> set_sections_command(const CommandContext& ctx) {
  PELLIX_ARG(raw, ctx.raw_arg("sections"));
  auto sections = parse_sections_argument(raw);
  if (!sections) co_return std::unexpected(ctx.invalid("sections", sections.error()));
  host::HostState& host = *ctx.state()->host;
  host.config.lock()->sections = *sections;
  if (auto saved = host::save_config(host); !saved) co_return host_failure(std::move(saved.error()));
  co_await host::publish_change(host, host::Change::library_changed());
  co_return co_await status_answer(ctx);
}

}  // namespace pellix::shell
