/*
 * Runs the page's commands by name. dispatch_command looks the name up in the table, packs the
 * arguments and the shared state into a CommandContext, and spawns run_call, which awaits the
 * command's task and settles the reply. Arguments are checked late: each task asks the context for
 * the keys it needs, and the first fault ends it. Failures reach the page in two shapes, an object
 * with kind and message for a host error and a plain string for a bad argument.
 */
#include "pellix/shell/commands.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "pellix/json/writer.h"
#include "pellix/shell/app_config.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/command_tasks.h"
#include "pellix/shell/host_link.h"
#include "pellix/shell/logging.h"
#include "pellix/shell/panic.h"
#include "pellix/shell/update_commands.h"

namespace pellix::shell {

namespace {

// The size is written out here, in command_table and in its declaration. With too many rows the
// build fails, but with too few it succeeds and leaves entries with an empty name and no task, so
// change the size and the rows together.
const std::array<CommandEntry, 29> table = {{
    {"app_version", app_version_command},
    {"check_update", check_update_command},
    {"download_update", download_update_command},
    {"install_update", install_update_command},
    {"status", status_command},
    {"list_drives", list_drives_command},
    {"choose_vault", choose_vault_command},
    {"set_host_name", set_host_name_command},
    {"devices", devices_command},
    {"revoke_device", revoke_device_command},
    {"rename_device", rename_device_command},
    {"set_device_writable", set_device_writable_command},
    {"pending_pairings", pending_pairings_command},
    {"deny_pairing", deny_pairing_command},
    {"set_require_pin", set_require_pin_command},
    {"set_start_with_windows", set_start_with_windows_command},
    {"set_library_enabled", set_library_enabled_command},
    {"rescan_library", rescan_library_command},
    {"set_posters", set_posters_command},
    {"set_conversion", set_conversion_command},
    {"set_conversion_at_once", set_conversion_at_once_command},
    {"measure_conversion", measure_conversion_command},
    {"set_tmdb_key", set_tmdb_key_command},
    {"reset_profile_pin", reset_profile_pin_command},
    {"remove_profile", remove_profile_command},
    {"set_sections", set_sections_command},
    {"open_vault_folder", open_vault_folder_command},
    {"build_info", build_info_command},
    {"open_log_folder", open_log_folder_command},
}};

// A coroutine function rather than a capturing coroutine lambda, whose captures g++ 12 mishandles.
asio::awaitable<void> run_call(const CommandEntry* entry, CommandContext ctx, desktop::Reply reply) {
  // The task gets the context by reference, so it must live as long as the task runs; as a
  // by-value parameter it is kept in this coroutine's frame. If the task throws, nothing below
  // runs and the reply is dropped unanswered.
  CommandResult result = co_await entry->run(ctx);
  if (result) {
    reply.resolve(std::move(*result));
  } else if (auto* error = std::get_if<CommandError>(&result.error())) {
    reply.reject(invoke_error_from(*error));
  } else {
    reply.reject(json::quoted(std::get<ArgumentError>(result.error()).text));
  }
}

}  // namespace

asio::awaitable<CommandResult> status_answer(const CommandContext& ctx) {
  co_return co_await status_snapshot_json(ctx.state());
}

asio::awaitable<CommandResult> status_command(const CommandContext& ctx) { co_return co_await status_answer(ctx); }

asio::awaitable<CommandResult> app_version_command(const CommandContext&) { co_return json::quoted(app_version); }

asio::awaitable<CommandResult> build_info_command(const CommandContext&) { co_return json::quoted(build_text()); }

CommandError into_command_error(host::HostError error) {
  using Kind = host::HostError::Kind;
  // Stays as it is for any host error the switch does not single out.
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

std::string invoke_error_from(const CommandError& error) { return host::write_command_error(error); }

// The view returned points into the context's own arguments and must not outlive it.
std::expected<std::string_view, ArgumentError> CommandContext::lookup(std::string_view key) const {
  // This must come first: a bytes call carries an empty argument set, which would otherwise be
  // reported as a missing key.
  if (bytes_) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // Text that could not be parsed is reported only here, when a key is asked for, so a command
  // that reads no arguments still runs.
  if (!args_) return std::unexpected(invalid(key, args_.error()));
  auto raw = args_->raw(key);
  if (!raw) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return *raw;
}

ArgumentError CommandContext::invalid(std::string_view key, std::string_view detail) const {
  // A missing id reads: invalid args `id` for command `revoke_device`: command revoke_device
  // missing required key id.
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
  // A bytes payload or unreadable arguments also come this way, so they remain errors even for an
  // optional key.
  auto raw = lookup(key);
  if (!raw) return std::unexpected(raw.error());
  auto value = read_optional_u32(*raw);
  if (!value) return std::unexpected(invalid(key, value.error()));
  return *value;
}

// Copies the text, so the result may outlive the context. Its type is left for the caller to
// check.
std::expected<std::string, ArgumentError> CommandContext::raw_arg(std::string_view key) const {
  auto raw = lookup(key);
  if (!raw) return std::unexpected(raw.error());
  return std::string(*raw);
}

const std::array<CommandEntry, 29>& command_table() { return table; }

// The pointer leads into the constant table and stays valid while the task runs; null means the
// name is unknown.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : table) {
    if (e.name.size() == name.size() && e.name == name) return &e;
  }
  return nullptr;
}

bool dispatch_command(const desktop::AppHandle& app, const asio::any_io_executor& executor,
                      const desktop::CommandCall& call, desktop::Reply reply) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  // A bytes payload has no keys: every argument read says so before looking at the arguments.
  auto args = call.bytes_payload ? std::expected<CommandArgs, std::string>(CommandArgs{}) : CommandArgs::parse(call.args);
  auto state = app.state<AppState>();
  // The name comes from the table and not from the call, because the context keeps only a view of
  // it and the task may still run after the call object is gone.
  CommandContext ctx(entry->name, app, std::move(state), std::move(args), call.bytes_payload);
  // A task that fails outright is reported; its reply, dropped unanswered, still settles the call.
  asio::co_spawn(executor, run_call(entry, std::move(ctx), std::move(reply)), [name = std::string(entry->name)](std::exception_ptr failure) {
    // Null when run_call ended normally, which includes commands that answered with an error.
    if (!failure) return;
    // Kept when the thrown value is not a std::exception and so has no text to show.
    std::string message = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    report_panic(fmt::format("panicked at command {}:\n{}", name, message));
  });
  // Says only that the task was spawned; its outcome reaches the page through the reply.
  return true;
}

}  // namespace pellix::shell
