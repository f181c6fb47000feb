/*
 * Builds the host's shared state from its settings and options, and offers short reads of it.
 * Options left out fall back to the shared runtime, the system clocks and the system's files. Each
 * settings reader locks for one value only, so two calls in a row may see different settings.
 * served_vault suspends its task while it waits, where the other readers block their thread.
 */
#include "pellix/host/core/state.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/core/log.h"
#include "pellix/host/core/progress.h"
#include "pellix/host/core/runtime.h"

namespace pellix::host {

namespace fs = std::filesystem;

Clocks Clocks::system() {
  return {[] {
            auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
            return std::max<std::int64_t>(0, s.count());
          },
          [] { return std::chrono::steady_clock::now(); }};
}

fs::path config_folder(const fs::path& config_path) {
  auto parent = config_path.parent_path();
  // A bare "host.json" has an empty parent and gives ".".
  return parent.empty() ? fs::path(".") : parent;
}

// `converter` is built from the member `config_path`, as `path` has been moved from by then; this
// needs `config_path` declared before `converter` in the class.
HostState::HostState(net::HostIdentity id, fs::path path, HostConfig settings, HostOptions options)
    : identity(std::move(id)),
      config_path(std::move(path)),
      converter(config_folder(config_path)),
      config("config lock", std::move(settings)),
      clocks(options.clocks ? std::move(*options.clocks) : Clocks::system()),
      executor(options.executor ? options.executor : Runtime::shared().executor()),
      blocking(options.blocking ? *options.blocking : Runtime::shared().blocking_pool()),
      long_jobs(options.long_jobs ? *options.long_jobs : Runtime::shared().long_pool()),
      files(options.files ? std::move(options.files) : platform::system_files()) {
  library.scan_pass = std::move(options.scan_pass);
  devices.pin_proof_iterations = options.pin_proof_iterations_for_test;
}

fs::path data_dir(const HostState& state) { return config_folder(state.config_path); }

std::optional<fs::path> vault_path(HostState& state) { return state.config.lock()->vault_path; }
std::string vault_name(HostState& state) { return state.config.lock()->vault_name; }
std::string host_name(HostState& state) { return state.config.lock()->host_name; }
bool library_enabled(HostState& state) { return state.config.lock()->library_enabled; }
Sections sections(HostState& state) { return state.config.lock()->sections; }
std::shared_ptr<const media::SubtitleIndex> subtitles_store(HostState& state) { return *state.library.subtitles.lock(); }

std::chrono::nanoseconds scan_wait_remaining(HostState& state) {
  auto last = state.library.scan_clock.copy();
  if (!last) return std::chrono::nanoseconds::zero();
  constexpr std::chrono::nanoseconds longest = std::chrono::seconds(900);
  // Ten times the last scan's length, at most 900 seconds; testing against a tenth of the cap
  // first keeps the product from overflowing. A 12-second scan that ended 30 seconds ago leaves
  // 120 - 30 = 90 seconds.
  auto allowance = last->took > longest / 10 ? longest : last->took * 10;
  auto elapsed = state.monotonic_now() - last->ended;
  auto left = allowance - elapsed;
  return left > std::chrono::nanoseconds::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                 : std::chrono::nanoseconds::zero();
}

asio::awaitable<std::shared_ptr<const VaultRoot>> served_vault(HostState& state) {
  auto slot = co_await state.vault.served.read();
  if (!slot) co_return nullptr;  // called off: the task is ending
  // Copies the shared pointer and lets the read lock go, so the caller can keep using this vault
  // without holding up a writer.
  co_return **slot;
}

}  // namespace pellix::host
