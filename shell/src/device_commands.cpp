// The paired devices with their live traffic, and the pairing requests that wait for the user.
#include "pellix/host/core/registry.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/ui.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/command_tasks.h"

namespace pellix::shell {

asio::awaitable<CommandResult> devices_command(const CommandContext& ctx) {
  host::HostState& host = *ctx.state()->host;
  // Copies, so connection tasks that count bytes are never held up by the dashboard.
  host::TrafficMap counters = host::traffic_snapshot(host);
  std::vector<host::Device> devices = host::devices(host);

  std::vector<host::DeviceView> views;
  views.reserve(devices.size());
  {
    auto rates_record = ctx.state()->rates.lock();
    const host::Rates& rates = host::transfer_rates_update(*rates_record, host.monotonic_now(), counters);
    for (const auto& d : devices) {
      host::TrafficCounters c;
      if (auto it = counters.find(d.token_hash); it != counters.end()) c = it->second;
      std::pair<double, double> r{0.0, 0.0};
      if (auto it = rates.find(d.token_hash); it != rates.end()) r = it->second;
      views.push_back({d.token_hash, d.name, d.paired_at, d.last_seen, d.writable, c.connections > 0, c.connections, c.sent,
                       c.received, r.first, r.second});
    }
  }
  co_return host::write_device_views(views);
}

asio::awaitable<CommandResult> revoke_device_command(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  // The host ends the device's feeds before it answers a failed save.
  auto removed = host::revoke_device(*ctx.state()->host, id);
  if (!removed) co_return host_failure(std::move(removed.error()));
  if (*removed) host::transfer_rates_forget(*ctx.state()->rates.lock(), id);
  co_return json_bool(*removed);
}

asio::awaitable<CommandResult> rename_device_command(const CommandContext& ctx) {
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
  if (!found) co_return host_failure(std::move(found.error()));
  co_return json_bool(*found);
}

asio::awaitable<CommandResult> pending_pairings_command(const CommandContext& ctx) {
  host::HostState& host = *ctx.state()->host;
  host::MonotonicTime now = host.monotonic_now();
  auto pending = host::pending_pairings(host);
  std::vector<host::PairingView> views;
  views.reserve(pending.size());
  for (const auto& p : pending) {
    views.push_back({p.id, p.device_name, p.pin, static_cast<std::uint64_t>(host::seconds_left(p, now))});
  }
  co_return host::write_pairing_views(views);
}

asio::awaitable<CommandResult> deny_pairing_command(const CommandContext& ctx) {
  PELLIX_ARG(id, ctx.string_arg("id"));
  co_return json_bool(host::deny_pairing(*ctx.state()->host, id));
}

}  // namespace pellix::shell
