#pragma once
// A host started afresh in a folder of its own, with its own runtime and clocks, and the running of
// one command on it as the dispatcher would.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/start.h"
#include "pellix/platform/files.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/commands.h"

namespace pellix::shell::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The clocks the host reads, moved by the test.
struct TestClock {
  std::atomic<std::int64_t> unix_seconds{1'800'000'000};
  std::atomic<std::int64_t> monotonic_ns{1'000'000'000'000};

  void advance(std::chrono::nanoseconds by) { monotonic_ns += by.count(); }
  host::Clocks clocks() {
    return {[this] { return unix_seconds.load(); },
            [this] { return host::MonotonicTime(std::chrono::nanoseconds(monotonic_ns.load())); }};
  }
};

struct Harness {
  std::filesystem::path dir;
  TestClock clock;
  std::unique_ptr<host::Runtime> runtime = std::make_unique<host::Runtime>(2, 2);
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::optional<platform::InjectedReplaceFailure> blocked_saves;

  Harness() {
    char name[] = "/tmp/pellix-commands-XXXXXX";
    dir = mkdtemp(name);
    // A new identity takes a while; every harness shares one.
    static const host::HostConfig base = [] {
      auto made = host::new_config("Test host");
      EXPECT_TRUE(made);
      return *made;
    }();
    EXPECT_TRUE(host::write_config(base, config_file()));
    host::HostOptions options;
    options.executor = runtime->executor();
    options.blocking = &runtime->blocking_pool();
    options.clocks = clock.clocks();
    auto started = host::start_host(base, config_file(), options);
    EXPECT_TRUE(started) << started.error().text();
    state->host = *started;
  }
  ~Harness() {
    runtime->stop();
    state.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  std::filesystem::path config_file() const { return dir / "host.json"; }
  host::HostState& host() { return *state->host; }

  // Saves of the settings fail from now on, as when a folder stands where their temporary file goes.
  void block_saves() { blocked_saves.emplace(config_file(), platform::ReplaceStep::Create, EISDIR); }
  void allow_saves() { blocked_saves.reset(); }

  // Runs one command as the dispatcher would, with the arguments as the page sent them.
  CommandResult call(std::string_view name, std::string_view args = "{}", bool bytes = false) {
    const CommandEntry* entry = find_command(name);
    if (!entry) return std::unexpected(ArgumentError{"no such command"});
      CommandContext ctx(entry->name, {}, state, CommandArgs::parse(args), bytes);
    auto future = asio::co_spawn(runtime->executor(), entry->run(ctx), asio::use_future);
    return future.get();
  }
};

// What the page would see: the answer, the invalid-args text, or "<kind>: <message>".
inline std::string outcome(const CommandResult& result) {
  if (result) return *result;
  if (auto* arg = std::get_if<ArgumentError>(&result.error())) return arg->text;
  const auto& e = std::get<CommandError>(result.error());
  return e.kind + ": " + e.message;
}

}  // namespace pellix::shell::testing
