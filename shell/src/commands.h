#pragma once
// The 29 dashboard commands: their table, the argument rules, and how each call is run and answered.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pellix/host/server/host.h"
#include "pellix/desktop/app.h"
#include "pellix/shell/args.h"

namespace pellix::shell {

struct AppState;

// A failed command's answer: one of "notfound", "denied", "exists", "pairing", "error", and a
// sentence for the user.
using CommandError = host::CommandError;

// Only not found, denied, exists and pairing keep a kind of their own; the message is the error's text.
CommandError into_command_error(host::HostError error);

// The value a failed call is rejected with: the JSON object {"kind", "message"}.
std::string invoke_error_from(const CommandError& error);

// A call rejected before its work started (bad arguments): a plain text, sent as a JSON string.
struct ArgumentError {
  std::string text;
};

using CommandFailure = std::variant<CommandError, ArgumentError>;
using CommandResult = std::expected<std::string, CommandFailure>;  // success: the answer's JSON text

// What a command task is given: the application, the shared state and the page's arguments (or
// why they could not be read).
class CommandContext {
 public:
  CommandContext(std::string_view command, desktop::AppHandle app, std::shared_ptr<AppState> state,
                 std::expected<CommandArgs, std::string> args, bool bytes_payload)
      : command_(command), app_(std::move(app)), state_(std::move(state)), args_(std::move(args)),
        bytes_(bytes_payload) {}

  const desktop::AppHandle& app() const { return app_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  std::string_view command() const { return command_; }

  // The typed arguments of the table; a missing or mismatched key is the "invalid args" text.
  std::expected<std::string, ArgumentError> string_arg(std::string_view key) const;
  std::expected<bool, ArgumentError> bool_arg(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, ArgumentError> optional_u32_arg(std::string_view key) const;
  std::expected<std::string, ArgumentError> raw_arg(std::string_view key) const;  // any JSON value
  // The "invalid args" text of a key whose value the command's own reader refused.
  ArgumentError invalid(std::string_view key, std::string_view detail) const;

 private:
  std::expected<std::string_view, ArgumentError> lookup(std::string_view key) const;

  std::string_view command_;
  desktop::AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::expected<CommandArgs, std::string> args_;
  bool bytes_;
};

using CommandTask = std::function<asio::awaitable<CommandResult>(const CommandContext&)>;

struct CommandEntry {
  std::string_view name;
  CommandTask run;
};

// The table, in the order of the page's api.
const std::array<CommandEntry, 29>& command_table();

// The entry of a command name: exact and case-sensitive, no aliases.
const CommandEntry* find_command(std::string_view name);

// The framework's command handler: for one of the 29 names, spawns its task and answers true; the
// call is settled by the task (and, should the task fail outright, by the dropped reply).
bool dispatch_command(const desktop::AppHandle& app, const asio::any_io_executor& executor,
                      const desktop::CommandCall& call, desktop::Reply reply);

}  // namespace pellix::shell
