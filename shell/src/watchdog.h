#pragma once
// Watches the main thread: every 2 s a probe is posted to it, and a probe not answered within 5 s
// is logged, as is the return.

#include <chrono>
#include <functional>

#include "pellix/desktop/app.h"

namespace pellix::shell {

struct WatchdogTiming {
  std::chrono::milliseconds pause{2000};
  std::chrono::milliseconds answer_wait{5000};
};

// Runs on the calling thread until a probe can no longer be posted.
void watchdog_loop(const desktop::AppHandle& app, WatchdogTiming timing = {});

// Starts the watchdog thread and returns at once.
void spawn_watchdog(desktop::AppHandle app);

}  // namespace pellix::shell
