#pragma once
// The setup step: run once on the main thread when the event loop starts, before the window shows.

#include <expected>
#include <string>

#include "pellix/desktop/app.h"

namespace pellix::shell {

std::expected<void, std::string> setup(desktop::App& app);

// True when one of the arguments after the program's own path is exactly "--startup".
bool started_at_login();

// True when one of the arguments after the program's own path is exactly "--quit": the start only
// asks the running copy to end.
bool asked_to_quit();

// The process's arguments, kept by the entry point.
void set_command_line(int argc, char** argv);

}  // namespace pellix::shell
