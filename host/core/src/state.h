#pragma once
// HostState: the one shared state of the running host, made once by start_host and held through a
// shared pointer by the shell, every connection task, every dashboard command and every background
// task. Its members are grouped by the part that owns them, each record in that part's own header;
// every store sits behind its own named lock, and locks are taken one at a time (the nested pairs are
// registry then profiles, and library then config).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "pellix/host/core/config.h"
#include "pellix/host/core/converter.h"
#include "pellix/host/core/devices_state.h"
#include "pellix/host/core/errors.h"
#include "pellix/host/core/library_state.h"
#include "pellix/host/core/profiles_state.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/traffic.h"
#include "pellix/host/core/vault_state.h"
#include "pellix/json/store.h"
#include "pellix/net/pairing.h"
#include "pellix/net/tls.h"

namespace pellix::host {

// The clocks of the host; tests inject their own.
struct Clocks {
  // Whole Unix seconds, 0 when the system clock reads earlier than 1970.
  std::function<std::int64_t()> unix_now;
  std::function<MonotonicTime()> monotonic_now;

  static Clocks system();
};

class HostState;

// What the host needs from outside besides the settings: where its tasks run and its clocks.
struct HostOptions {
  asio::any_io_executor executor;          // none: the shared runtime
  asio::thread_pool* blocking = nullptr;   // none: the shared runtime's pool
  asio::thread_pool* long_jobs = nullptr;  // none: the shared runtime's pool of long jobs
  std::optional<Clocks> clocks;            // none: the system's
  // Replaces the library scan's pass (tests).
  std::function<asio::awaitable<void>(std::shared_ptr<HostState>)> scan_pass;
  // The PBKDF2 rounds of the PIN proofs the host checks. Devices use the shared count; tests, whose
  // devices are their own, lower it so that pairing costs no seconds.
  int pin_proof_iterations_for_test = net::pin_proof_iterations;
  // The drive as the vault's jobs reach it; none: the system's. Tests wrap it to fail any step.
  std::shared_ptr<const platform::FileSystem> files;
};

class HostState : public std::enable_shared_from_this<HostState> {
public:
  HostState(net::HostIdentity identity, std::filesystem::path config_path, HostConfig config, HostOptions options);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  const net::HostIdentity identity;
  const std::filesystem::path config_path;
  Converter converter;
  Guarded<HostConfig> config;
  Traffic traffic;
  VaultPart vault;
  LibraryPart library;
  DevicesPart devices;
  ProfilesPart profiles;

  const Clocks clocks;
  const asio::any_io_executor executor;
  asio::thread_pool& blocking;
  // Archives: long jobs devices start, on a bounded pool of their own.
  asio::thread_pool& long_jobs;
  // The drive as the vault's jobs reach it.
  const std::shared_ptr<const platform::FileSystem> files;

  std::int64_t unix_now() const { return clocks.unix_now(); }
  MonotonicTime monotonic_now() const { return clocks.monotonic_now(); }

  // Every save of a store goes through its saver, which takes the store's copy under its save lock
  // (before the locks of what it copies): the file always holds one whole snapshot, and a later
  // snapshot is never overwritten by an older one.
  json::StoreFile config_saves{config_path, host_config_store_options};
};

using HostRef = std::shared_ptr<HostState>;

// Accessors: each takes its lock, copies and releases it.
// The folder of the settings file, which holds the host's own data.
std::filesystem::path config_folder(const std::filesystem::path& config_path);
std::filesystem::path data_dir(const HostState& state);
std::optional<std::filesystem::path> vault_path(HostState& state);
std::string vault_name(HostState& state);
std::string host_name(HostState& state);
bool library_enabled(HostState& state);
Sections sections(HostState& state);
std::shared_ptr<const media::SubtitleIndex> subtitles_store(HostState& state);
// The scan throttle: zero when no wait is due.
std::chrono::nanoseconds scan_wait_remaining(HostState& state);

// The vault being served, or none while no drive is served (or when the wait for it is called off).
asio::awaitable<std::shared_ptr<const VaultRoot>> served_vault(HostState& state);

}  // namespace pellix::host
