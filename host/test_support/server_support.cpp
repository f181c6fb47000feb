/*
 * Starts a host inside the test process with its listener on the loopback address, and pairs
 * device clients with it. The constructor does the whole start in order, so the port is known once
 * it returns, while the server itself goes on as a coroutine on the host's runtime. Pairing drives
 * the client and looks the PIN up in the host's own state when asked for it.
 */
#include "server_support.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "pellix/host/core/registry.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/server/replies.h"

namespace pellix::host::testing {

SharingHost::SharingHost(HostConfig config, ConnectionOptions connection, std::optional<ConverterSetup> converter,
                         RuntimeThreads threads, int pin_proof_iterations,
                         std::shared_ptr<const platform::FileSystem> files) {
  // The connection's lines are DEBUG; the registry's level applies to every logger made from here on.
  spdlog::set_level(spdlog::level::debug);
  // 2 and 2 keep the runtime the host already has; 1 and 2, say, replace it, before the host
  // starts and the server is spawned on it.
  if (threads.workers != 2 || threads.blocking != 2)
    host.runtime = std::make_unique<Runtime>(threads.workers, threads.blocking);
  host.pin_proof_iterations = pin_proof_iterations;
  host.files = std::move(files);
  host.start(std::move(config));
  if (converter) host.state->converter.finish_setup(std::move(*converter));
  // Port 0 lets the system choose a free one, read back below from the bound address.
  auto bound = bind_server(host.state, 0, asio::ip::make_address("127.0.0.1"));
  if (!bound) throw std::runtime_error("could not listen: " + bound.error().text());
  port = bound->local_address.port();
  SharingOptions options;
  options.connection = connection;
  options.discovery = std::nullopt;
  // The lambda captures nothing: its parameters live in the coroutine's frame, while captures
  // would die with the lambda at the end of this statement.
  spawn(host.runtime->executor(), [](BoundServer server, SharingOptions o) -> asio::awaitable<void> {
    co_await run_server(std::move(server), std::move(o));
  }(std::move(*bound), std::move(options)));
}

// A request that is not pending gives nullopt.
std::optional<std::string> SharingHost::pin_of(const std::string& request_id) {
  for (const auto& p : pending_pairings(state()))
    if (p.id == request_id) return p.pin;
  return std::nullopt;
}

std::string SharingHost::pair(DeviceClient& device, std::string_view name, std::string_view id) {
  auto finished = device.pair(host_id(), [this](const std::string& request) { return pin_of(request); }, name, id,
                              host.pin_proof_iterations);
  // Throws, so a test cannot go on without a token.
  if (!finished.ok()) throw std::runtime_error("pairing failed: " + finished.body);
  auto reply = json::read<PairFinishReply>(finished.body);
  if (!reply) throw std::runtime_error("a PairFinish reply that does not read: " + finished.body);
  return reply->token;
}

HostConfig config_without_pin() {
  auto config = fresh_config();
  config.require_pin = false;
  return config;
}

}  // namespace pellix::host::testing
