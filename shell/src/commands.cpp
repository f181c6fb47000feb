#include "pellix/shell/commands.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "pellix/shell/app_config.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/host_link.h"
#include "pellix/shell/logging.h"
#include "pellix/shell/panic.h"
#include "pellix/shell/update_commands.h"

namespace pellix::shell {

namespace {

// A command whose subsystem is not part of this build yet: its arguments are checked as the table
// says, and it answers that it cannot do its work.
CommandResult unavailable(const CommandContext& ctx) {
  return std::unexpected(CommandError{"error", fmt::format("{} is not available in this build of Pellix Host", ctx.command())});
}

#define PELLIX_ARG(var, expr)                                  \
  auto var##_read = (expr);                                    \
  if (!var##_read) co_return std::unexpected(var##_read.error()); \
  [[maybe_unused]] auto var = std::move(*var##_read)

asio::awaitable<CommandResult> no_args_unavailable(const CommandContext& ctx) { co_return unavailable(ctx); }

asio::awaitable<CommandResult> status(const CommandContext& ctx) { co_return co_await status_snapshot_json(ctx.state()); }
asio::awaitable<CommandResult> app_version(const CommandContext&) { co_return json_string(kVersion); }

asio::awaitable<CommandResult> build_info(const CommandContext&) { co_return json_string(build_text()); }

asio::awaitable<CommandResult> with_path_name(const CommandContext& ctx) {
  PELLIX_ARG(path, ctx.string_arg("path"));
  PELLIX_ARG(name, ctx.string_arg("name"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_name(const CommandContext& ctx) {
  PELLIX_ARG(name, ctx.string_arg("name"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_id(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_id_name(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  PELLIX_ARG(name, ctx.string_arg("name"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_id_writable(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  PELLIX_ARG(writable, ctx.bool_arg("writable"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_require(const CommandContext& ctx) {
  PELLIX_ARG(require, ctx.bool_arg("require"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_enabled(const CommandContext& ctx) {
  PELLIX_ARG(enabled, ctx.bool_arg("enabled"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_key(const CommandContext& ctx) {
  PELLIX_ARG(key, ctx.string_arg("key"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_sections(const CommandContext& ctx) {
  PELLIX_ARG(sections, ctx.raw_arg("sections"));
  co_return unavailable(ctx);
}

asio::awaitable<CommandResult> with_at_once(const CommandContext& ctx) {
  PELLIX_ARG(at_once, ctx.optional_u32_arg("atOnce"));
  co_return unavailable(ctx);
}

#undef PELLIX_ARG

const std::array<CommandEntry, 29> table = {{
    {"app_version", app_version},
    {"check_update", check_update_command},
    {"download_update", download_update_command},
    {"install_update", install_update_command},
    {"status", status},
    {"list_drives", no_args_unavailable},
    {"choose_vault", with_path_name},
    {"set_host_name", with_name},
    {"devices", no_args_unavailable},
    {"revoke_device", with_id},
    {"rename_device", with_id_name},
    {"set_device_writable", with_id_writable},
    {"pending_pairings", no_args_unavailable},
    {"deny_pairing", with_id},
    {"set_require_pin", with_require},
    {"set_start_with_windows", with_enabled},
    {"set_library_enabled", with_enabled},
    {"rescan_library", no_args_unavailable},
    {"set_posters", with_enabled},
    {"set_conversion", with_enabled},
    {"set_conversion_at_once", with_at_once},
    {"measure_conversion", no_args_unavailable},
    {"set_tmdb_key", with_key},
    {"reset_profile_pin", with_id},
    {"remove_profile", with_id},
    {"set_sections", with_sections},
    {"open_vault_folder", no_args_unavailable},
    {"build_info", build_info},
    {"open_log_folder", no_args_unavailable},
}};

}  // namespace

CommandError into_command_error(host::HostError error) {
  using Kind = host::HostError::Kind;
  std::string kind = "error";
  switch (error.kind()) {
    case Kind::NotFound: kind = "notfound"; break;
    case Kind::Denied: kind = "denied"; break;
    case Kind::Exists: kind = "exists"; break;
    case Kind::PairingRefused: kind = "pairing"; break;
    default: break;
  }
  return CommandError{std::move(kind), error.text()};
}

std::string invoke_error_from(const CommandError& error) {
  return "{\"kind\":" + json_string(error.kind) + ",\"message\":" + json_string(error.message) + "}";
}

std::expected<std::string_view, ArgumentError> CommandContext::lookup(std::string_view key) const {
  if (bytes_) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  if (!args_) return std::unexpected(invalid(key, "the arguments are not an object"));
  auto raw = args_->raw(key);
  if (!raw) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return *raw;
}

ArgumentError CommandContext::invalid(std::string_view key, std::string_view detail) const {
  return ArgumentError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail)};
}

std::expected<std::string, ArgumentError> CommandContext::string_arg(std::string_view key) const {
  auto raw = lookup(key);
  if (!raw) return std::unexpected(raw.error());
  auto value = read_string(*raw);
  if (!value) return std::unexpected(invalid(key, value.error()));
  return std::move(*value);
}

std::expected<bool, ArgumentError> CommandContext::bool_arg(std::string_view key) const {
  auto raw = lookup(key);
  if (!raw) return std::unexpected(raw.error());
  auto value = read_bool(*raw);
  if (!value) return std::unexpected(invalid(key, value.error()));
  return *value;
}

std::expected<std::optional<std::uint32_t>, ArgumentError> CommandContext::optional_u32_arg(std::string_view key) const {
  // The one argument whose absence is no error: it counts as null.
  if (!bytes_ && args_ && !args_->raw(key)) return std::optional<std::uint32_t>{};
  auto raw = lookup(key);
  if (!raw) return std::unexpected(raw.error());
  auto value = read_optional_u32(*raw);
  if (!value) return std::unexpected(invalid(key, value.error()));
  return *value;
}

std::expected<std::string, ArgumentError> CommandContext::raw_arg(std::string_view key) const {
  auto raw = lookup(key);
  if (!raw) return std::unexpected(raw.error());
  return std::string(*raw);
}

const std::array<CommandEntry, 29>& command_table() { return table; }

const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : table) {
    if (e.name.size() == name.size() && e.name == name) return &e;
  }
  return nullptr;
}

bool dispatch_command(const platform::desktop::AppHandle& app, const asio::any_io_executor& executor,
                      const platform::desktop::CommandCall& call, platform::desktop::Reply reply) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  std::optional<CommandArgs> args;
  if (!call.bytes_payload) {
    if (auto parsed = CommandArgs::parse(call.args)) args = std::move(*parsed);
  }
  auto state = app.state<AppState>();
  auto task = [entry, ctx = CommandContext(entry->name, app, std::move(state), std::move(args), call.bytes_payload),
               reply]() -> asio::awaitable<void> {
    CommandResult result = co_await entry->run(ctx);
    if (result) {
      reply.resolve(std::move(*result));
    } else if (auto* error = std::get_if<CommandError>(&result.error())) {
      reply.reject(invoke_error_from(*error));
    } else {
      reply.reject(json_string(std::get<ArgumentError>(result.error()).text));
    }
  };
  // A task that fails outright is reported; its reply, dropped unanswered, still settles the call.
  asio::co_spawn(executor, std::move(task), [name = std::string(entry->name)](std::exception_ptr failure) {
    if (!failure) return;
    std::string message = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    report_panic(fmt::format("panicked at command {}:\n{}", name, message));
  });
  return true;
}

}  // namespace pellix::shell
