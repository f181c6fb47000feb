/*
 * A detached thread posts a probe to the main thread each round and logs stalls, continuing stalls
 * and recoveries, so a window that keeps answering leaves no lines.
 */
#include "pellix/shell/watchdog.h"

#include <future>
#include <optional>
#include <thread>

#include "pellix/shell/logging.h"
#include "pellix/shell/panic.h"

namespace pellix::shell {

void watchdog_loop(const desktop::AppHandle& app, WatchdogTiming timing) {
  using clock = std::chrono::steady_clock;
  // A flag and a time rather than an optional time, which g++ 12 at -O3 takes for unset when read.
  bool stalled = false;
  clock::time_point stall_start{};
  for (;;) {
    std::this_thread::sleep_for(timing.pause);
    // Shared with the posted closure, so a probe run long after its round gave up still finds its
    // promise alive.
    auto answer = std::make_shared<std::promise<void>>();
    std::future<void> answered = answer->get_future();
    if (!app.post([answer] { answer->set_value(); })) return;
    bool came = answered.wait_for(timing.answer_wait) == std::future_status::ready;
    auto now = clock::now();
    if (came) {
      if (stalled) {
        spdlog::warn("the window answered again after {}", format_seconds(now - stall_start));
        stalled = false;
      }
    } else if (!stalled) {
      spdlog::error("the window has stopped answering; the main thread is stuck");
      stalled = true;
      // Counts from about when the unanswered probe was posted: with the default timing the next
      // failed round, 7 s later, reports about 12 s.
      stall_start = now - timing.answer_wait;
    } else {
      spdlog::error("the window is still stuck, {} now", format_seconds(now - stall_start));
    }
  }
}

void spawn_watchdog(desktop::AppHandle app) {
  try {
    std::thread([app = std::move(app)] { watchdog_loop(app); }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

}  // namespace pellix::shell
