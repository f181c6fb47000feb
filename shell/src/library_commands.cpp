// The library switches: films and series, posters and their key, the sections devices show, and a
// scan on request. Each setter saves "host.json" before its follow-up work; a failed save stops it.
#include "pellix/host/server/host.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/args.h"
#include "pellix/shell/command_tasks.h"

namespace pellix::shell {

namespace {

asio::awaitable<CommandResult> library_answer(const CommandContext& ctx, std::expected<void, host::HostError> done) {
  if (!done) co_return host_failure(std::move(done.error()));
  co_return co_await status_answer(ctx);
}

}  // namespace

asio::awaitable<CommandResult> set_library_enabled_command(const CommandContext& ctx) {
  PELLIX_ARG(enabled, ctx.bool_arg("enabled"));
  co_return co_await library_answer(ctx, co_await host::dashboard::set_library_enabled(ctx.state()->host, enabled));
}

asio::awaitable<CommandResult> rescan_library_command(const CommandContext& ctx) {
  host::dashboard::rescan_library(ctx.state()->host);
  co_return co_await status_answer(ctx);
}

asio::awaitable<CommandResult> set_posters_command(const CommandContext& ctx) {
  PELLIX_ARG(enabled, ctx.bool_arg("enabled"));
  co_return co_await library_answer(ctx, host::dashboard::set_posters(ctx.state()->host, enabled));
}

asio::awaitable<CommandResult> set_tmdb_key_command(const CommandContext& ctx) {
  PELLIX_ARG(key, ctx.string_arg("key"));
  co_return co_await library_answer(ctx, host::dashboard::set_tmdb_key(ctx.state()->host, key));
}

asio::awaitable<CommandResult> set_sections_command(const CommandContext& ctx) {
  PELLIX_ARG(raw, ctx.raw_arg("sections"));
  auto sections = parse_sections_argument(raw);
  if (!sections) co_return std::unexpected(ctx.invalid("sections", sections.error()));
  co_return co_await library_answer(ctx, co_await host::dashboard::set_sections(ctx.state()->host, *sections));
}

}  // namespace pellix::shell
