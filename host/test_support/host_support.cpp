/*
 * Captures log lines in memory and starts a host on clocks the test moves. One sink, installed as
 * spdlog's default logger before main, collects the lines that the log helpers read, count and
 * clear. A Host passes its runtime, clock and file seam to start_host through its options, and on
 * destruction stops the runtime before it drops the state.
 */
#include "host_support.h"

#include "vault_support.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "pellix/net/protocol.h"
#include "pellix/net/tls.h"

namespace pellix::host::testing {

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<LogLine> lines() {
    // The base sink holds this same mutex while it calls sink_it_, so reads and clears may run
    // while other threads log. sink_it_ must not lock it again.
    std::lock_guard lock(mutex_);
    return captured_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    captured_.clear();
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message's views may not outlast the call, so the texts are copied.
    captured_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()),
                         std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

private:
  std::vector<LogLine> captured_;
};

std::shared_ptr<CaptureSink> sink() {
  static auto s = [] {
    auto made = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("test", made);
    // The default level, info, would drop the debug lines before they reach the sink.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    return made;
  }();
  return s;
}

// Installed before any test makes a logger, so every target writes here.
const bool installed = (sink(), true);

}  // namespace

std::vector<LogLine> log_lines() { return sink()->lines(); }
void clear_log() { sink()->clear(); }
std::size_t count_lines(std::string_view level, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : log_lines())
    if (l.level == level && l.text == text) ++n;
  return n;
}

Clocks TestClock::clocks() {
  // Both functions read through `this`, so the TestClock must outlive whatever holds the Clocks.
  return {[this] { return unix_seconds.load(); },
          [this] { return MonotonicTime(std::chrono::nanoseconds(monotonic_ns.load())); }};
}

HostConfig fresh_config() {
  // Made once per process: each call returns a copy with the same identity, which the test may
  // change freely.
  static const auto identity = [] {
    auto made = new_config("Test Host");
    EXPECT_TRUE(made.has_value());
    return *made;
  }();
  return identity;
}

HostOptions Host::options() {
  HostOptions o;
  o.executor = runtime->executor();
  o.blocking = &runtime->blocking_pool();
  o.long_jobs = &runtime->long_pool();
  o.clocks = clock.clocks();
  o.pin_proof_iterations_for_test = pin_proof_iterations;
  o.files = files;
  return o;
}

void Host::start(HostConfig config) {
  // A failed ASSERT returns from start alone, so the caller goes on, with `state` not set if the
  // host did not start.
  ASSERT_TRUE(write_config(config, config_path()).has_value());
  auto started = start_host(std::move(config), config_path(), options());
  ASSERT_TRUE(started.has_value()) << started.error().text();
  state = std::move(*started);
  // The tests change the vault as soon as the host is up: its folders are watched by then.
  if (const auto& watcher = state->vault.change_sender.unguarded()) {
    ASSERT_TRUE(wait_walked(*watcher));
  }
}

Host::~Host() {
  // Tasks hold references to the state; stop them before the folder goes.
  runtime->stop();
  // The folder is a member and is removed only after this body ends.
  state.reset();
}

}  // namespace pellix::host::testing
