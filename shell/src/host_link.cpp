/*
 * Passes the shell's requests on to the host library and adds what the shell needs around them: a
 * cell for sharing problems, a background loop for transfer rates and a timed status. The state's
 * host must be set before the loop starts, since its executor runs it. The status reads back the
 * problem text that sharing stored.
 */
#include "pellix/shell/host_link.h"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "pellix/host/server/host.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/logging.h"

namespace pellix::shell {

std::expected<host::HostRef, std::string> load_and_start_host(const std::filesystem::path& config_file,
                                                              const std::optional<std::filesystem::path>& resource_dir,
                                                              std::uint16_t* port) {
  return host::dashboard::load_and_start_host(config_file, resource_dir, port);
}

void start_sharing(AppState& app, std::uint16_t port) {
  // The callback holds the cell and not `app`, so a later report does not depend on that
  // reference.
  auto problem = app.problem;
  host::dashboard::start_sharing(app.host, app.serving, [problem](std::string text) { *problem->lock() = std::move(text); },
                                 port);
}

namespace {

// A coroutine function rather than a capturing coroutine lambda, whose captures g++ 12 mishandles.
asio::awaitable<void> rates_keeper(std::weak_ptr<AppState> weak, asio::any_io_executor executor) {
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(rates_look);
    co_await timer.async_wait(asio::use_awaitable);
    // Locked after the wait and released at the end of each pass, so the sleeping loop does not
    // keep the state alive; it ends at the first look after the state is gone.
    auto state = weak.lock();
    if (!state || !state->host) co_return;
    host::dashboard::measure_rates_when_unasked(*state->host, state->rates, rates_quiet);
  }
}

}  // namespace

void keep_rates_measured(const std::shared_ptr<AppState>& state) {
  auto executor = state->host->executor;
  host::spawn(executor, rates_keeper(state, executor));
}

asio::awaitable<std::string> status_snapshot_json(std::shared_ptr<AppState> app) {
  auto start = std::chrono::steady_clock::now();
  bool serving = app->serving->load();
  std::string text = co_await host::dashboard::status_json(app->host, serving, app->problem->copy());
  auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::seconds(2)) {
    spdlog::warn("the status took {}", format_duration(took));
  } else {
    spdlog::debug("status in {}", format_duration(took));
  }
  co_return text;
}

}  // namespace pellix::shell
