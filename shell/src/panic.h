#pragma once
// Fatal failures. A failure is logged once as "panic: {}" (when the logger took it) and reported on
// the standard error stream. On the main thread it ends the process with status 101; inside a
// command or host task it ends that task only.

#include <source_location>
#include <string>
#include <string_view>

namespace pellix::shell {

inline constexpr int panic_exit_code = 101;

// "panicked at file:line:column" and, when there is a message, ":", a line break and the message.
std::string panic_description(const std::source_location& where, std::string_view message);

// An exception that no one catches ends the process with 101 after its report, rather than through
// abort. Installed first thing, logger or not.
void install_uncaught_failure_handler();

// Installs the hook: uncaught exceptions, failed host tasks and fatal signals are logged before the
// process, task or previous handler goes on with them. Called only once the logger is installed.
void install_panic_hook();

// Logs a failure described by `description` and writes it to the standard error stream.
void report_panic(std::string_view description);

// A fatal failure of the calling thread (the main thread): reported, then the process ends with 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace pellix::shell
