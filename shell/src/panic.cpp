#include "pellix/shell/panic.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "pellix/shell/logging.h"

namespace pellix::shell {

namespace {

std::atomic<bool> hook_installed{false};
std::terminate_handler previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void log_panic(std::string_view description) {
  if (!hook_installed.load()) return;
  auto log = spdlog::default_logger_raw();
  PanicEntry entry;
  if (log && log->should_log(spdlog::level::err)) log->error("panic: {}", description);
}

void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "an unknown exception";
    }
  }
  log_panic("panicked at std::terminate:\n" + message);
  if (previous_terminate) previous_terminate();
  std::abort();
}

// A fatal signal: log what little can be logged, then hand the signal on.
void on_signal(int number, siginfo_t* info, void* context) {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != number) continue;
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
      const char* name = sigabbrev_np(number);
      log_panic(fmt::format("panicked at signal {}:\nfatal signal SIG{}", number, name ? name : "?"));
    }
    struct sigaction& before = previous_actions[i];
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
      before.sa_sigaction(number, info, context);
      return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler) {
      before.sa_handler(number);
      return;
    }
    signal(number, SIG_DFL);
    raise(number);
    return;
  }
}

}  // namespace

std::string panic_description(const std::source_location& where, std::string_view message) {
  std::string text = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) text += fmt::format(":\n{}", message);
  return text;
}

void install_panic_hook() {
  if (hook_installed.exchange(true)) return;
  previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
}

bool panic_hook_installed() { return hook_installed.load(); }

void report_panic(std::string_view description) {
  log_panic(description);
  // The stand-in for the runtime's own report.
  std::string line = fmt::format("thread {}\n", description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void panic(std::string_view message, std::source_location where) {
  report_panic(panic_description(where, message));
  // Other threads still run; nothing of ours waits to be flushed, so leave at once.
  std::_Exit(kPanicExitCode);
}

}  // namespace pellix::shell
