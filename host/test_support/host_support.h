#pragma once
// Shared fixtures of the host tests: captured log lines, injected clocks, a small runtime, and a started
// host in a temporary configuration folder (the folder and file helpers are the shared ones).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/server/start.h"
#include "pellix/host/vault/watch.h"
#include "pellix/testing/files.h"

namespace pellix::host::testing {

using ::pellix::testing::eventually;
using ::pellix::testing::read_file;
using ::pellix::testing::sparse_file;
using ::pellix::testing::TempDir;
using ::pellix::testing::write_file;

struct LogLine {
  std::string target;
  std::string level;  // "error", "warning", "info", "debug"
  std::string text;
};
// Every line logged through the host's loggers since the last clear.
std::vector<LogLine> log_lines();
void clear_log();
std::size_t count_lines(std::string_view level, std::string_view text);

// Clocks the test moves by hand.
struct TestClock {
  std::atomic<std::int64_t> unix_seconds{1'700'000'000};
  std::atomic<std::int64_t> monotonic_ns{1'000'000'000'000};
  Clocks clocks();
  void advance(std::chrono::nanoseconds d) {
    monotonic_ns += d.count();
    unix_seconds += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
};

// A settings record with a fresh identity, as a first start makes it.
HostConfig fresh_config();

// The PBKDF2 rounds of the PIN proofs on test hosts and their devices, lowered from the shared count
// so that pairing with a PIN costs no seconds in the sanitizer build. The tests that need the real
// count (the end-to-end pairing at it, the proof checks' own threads) start their host with it.
inline constexpr int test_pin_proof_iterations = 1000;

// A started host in a temporary configuration folder with its own runtime and clocks.
struct Host {
  TempDir dir;
  TestClock clock;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2, 2);
  int pin_proof_iterations = test_pin_proof_iterations;
  // The drive as the vault's jobs reach it; none: the system's.
  std::shared_ptr<const platform::FileSystem> files;
  HostRef state;
  std::filesystem::path config_path() const { return dir.path / "cfg" / "host.json"; }
  HostOptions options();
  // Starts from `config` (written to host.json first, as load_config would find it).
  void start(HostConfig config);
  ~Host();
};

// Runs a task on `rt` and waits for it.
template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  std::promise<T> done;
  auto f = done.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e, auto... r) {
    if (e)
      done.set_exception(e);
    else if constexpr (sizeof...(r) == 1)
      done.set_value(std::move(r)...);
  });
  return f.get();
}

inline void run(Runtime& rt, asio::awaitable<void> task) {
  std::promise<void> done;
  auto f = done.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  f.get();
}

}  // namespace pellix::host::testing
