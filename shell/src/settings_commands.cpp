// Settings of the host as a whole, of video conversion and of the household's profiles. Each changes
// the running host, saves "host.json" and answers the fresh status.
#include "pellix/host/server/host.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/command_tasks.h"

namespace pellix::shell {

namespace {

// A setter's result: its error, or the status that shows the change.
asio::awaitable<CommandResult> setting_answer(const CommandContext& ctx, std::expected<void, host::HostError> done) {
  if (!done) co_return host_failure(std::move(done.error()));
  co_return co_await status_answer(ctx);
}

}  // namespace

asio::awaitable<CommandResult> set_host_name_command(const CommandContext& ctx) {
  PELLIX_ARG(name, ctx.string_arg("name"));
  co_return co_await setting_answer(ctx, host::set_host_name(*ctx.state()->host, name));
}

asio::awaitable<CommandResult> set_require_pin_command(const CommandContext& ctx) {
  PELLIX_ARG(require, ctx.bool_arg("require"));
  co_return co_await setting_answer(ctx, host::set_require_pin(*ctx.state()->host, require));
}

asio::awaitable<CommandResult> set_start_with_windows_command(const CommandContext& ctx) {
  PELLIX_ARG(enabled, ctx.bool_arg("enabled"));
  co_return co_await setting_answer(ctx, host::set_start_with_windows(*ctx.state()->host, enabled));
}

asio::awaitable<CommandResult> set_conversion_command(const CommandContext& ctx) {
  PELLIX_ARG(enabled, ctx.bool_arg("enabled"));
  co_return co_await setting_answer(ctx, host::set_conversion(*ctx.state()->host, enabled));
}

asio::awaitable<CommandResult> set_conversion_at_once_command(const CommandContext& ctx) {
  PELLIX_ARG(at_once, ctx.optional_u32_arg("atOnce"));
  co_return co_await setting_answer(ctx, host::set_conversion_at_once(*ctx.state()->host, at_once));
}

asio::awaitable<CommandResult> measure_conversion_command(const CommandContext& ctx) {
  // Runs on its own; later status answers show it.
  host::spawn_conversion_measurement(ctx.state()->host);
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> reset_profile_pin_command(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  auto found = host::reset_profile_pin_and_save(*ctx.state()->host, id);
  if (!found) co_return host_failure(std::move(found.error()));
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> remove_profile_command(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  auto removed = host::remove_profile(*ctx.state()->host, id);
  if (!removed) co_return host_failure(std::move(removed.error()));
  co_return co_await status_answer(ctx);
}

}  // namespace pellix::shell
