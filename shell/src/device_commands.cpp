// The paired devices with their live traffic, and the pairing requests that wait for the user.
#include "pellix/host/server/host.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/command_tasks.h"

namespace pellix::shell {

// The rates are passed on inside their guard; the lock is not taken here.
asio::awaitable<CommandResult> devices_command(const CommandContext& ctx) {
  co_return host::dashboard::device_views_json(*ctx.state()->host, ctx.state()->rates);
}

asio::awaitable<CommandResult> revoke_device_command(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  // The host ends the device's feeds before it answers a failed save.
  auto removed = host::revoke_device(*ctx.state()->host, id);
  if (!removed) co_return host_failure(std::move(removed.error()));
  // The rates are forgotten only once the host reports a removal, so a failed save or an unknown
  // id leaves them alone. The lock is held just for this statement.
  if (*removed) host::transfer_rates_forget(*ctx.state()->rates.lock(), id);
  co_return json_bool(*removed);
}

asio::awaitable<CommandResult> rename_device_command(const CommandContext& ctx) {
  // Both arguments are read before the host is called, so a bad one ends the task with nothing
  // changed.
  PELLIX_ARG(id, ctx.string_arg("id"));
  PELLIX_ARG(name, ctx.string_arg("name"));
  auto found = host::rename_device(*ctx.state()->host, id, name);
  if (!found) co_return host_failure(std::move(found.error()));
  co_return json_bool(*found);
}

asio::awaitable<CommandResult> set_device_writable_command(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  PELLIX_ARG(writable, ctx.bool_arg("writable"));
  auto found = host::set_device_writable(*ctx.state()->host, id, writable);
  // A host error rejects the call, while a plain false is a successful answer that the page
  // receives as JSON false.
  if (!found) co_return host_failure(std::move(found.error()));
  co_return json_bool(*found);
}

asio::awaitable<CommandResult> pending_pairings_command(const CommandContext& ctx) {
  co_return host::dashboard::pairing_views_json(*ctx.state()->host);
}

asio::awaitable<CommandResult> deny_pairing_command(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  // The host answers with a bare bool here, so only the argument read can reject this call.
  co_return json_bool(host::deny_pairing(*ctx.state()->host, id));
}

}  // namespace pellix::shell
