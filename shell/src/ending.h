#pragma once
// The ways the program is ended from outside its window: a later start's quit, SIGINT and SIGTERM.
// Each ends it the tray's way, through the main thread; a main thread that does not take it is stuck,
// and then the program ends without it.

#include <chrono>
#include <string_view>

#include "pellix/desktop/app.h"

namespace pellix::shell {

// How long the main thread has to end the program before it ends without it, and the exit status it
// then ends with: not success, since whatever the main thread was doing did not end.
inline constexpr std::chrono::seconds main_thread_end_wait{5};
inline constexpr int forced_end_exit_code = 1;

// Saves what the host changed without a save of its own (when each device was last seen), as every
// way out does before it asks the main loop to end.
void save_before_ending(const desktop::AppHandle& app);

// Logs `why`, saves as above, then ends the program with exit status 0.
void end_program(const desktop::AppHandle& app, std::string_view why);

// From now on SIGINT and SIGTERM end the program as `end_program` does, each with its log line,
// whether or not the terminal or parent that started it had them ignored.
void end_on_signals(const desktop::AppHandle& app);

}  // namespace pellix::shell
