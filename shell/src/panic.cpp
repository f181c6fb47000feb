#include "pellix/shell/panic.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "pellix/host/server/host.h"
#include "pellix/shell/logging.h"

namespace pellix::shell {

namespace {

std::atomic<bool> hook_installed{false};

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t signal_count = sizeof fatal_signals / sizeof fatal_signals[0];
struct sigaction previous_actions[signal_count];

// What the signal handler writes, made before any signal can come: everything of the log line but
// its time, which the handler puts in front.
constexpr std::size_t time_width = 27;  // "2026-10-02T09:15:02.123456Z"
struct SignalLine {
  char tail[160];
  std::size_t length = 0;
};
SignalLine signal_lines[signal_count];
int signal_log = -1;

void log_panic(std::string_view description) {
  if (!hook_installed.load()) return;
  auto log = spdlog::default_logger_raw();
  PanicEntry entry;
  if (log && log->should_log(spdlog::level::err)) log->error("panic: {}", description);
}

std::string uncaught_message() {
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "an unknown exception";
    }
  }
  return "terminate called without an active exception";
}

// An uncaught exception, on whichever thread: reported once, and the process ends as a failed main
// thread ends it. The stack is not unwound, so nothing else would run safely on this thread.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> once{false};
  if (once.exchange(true)) {
    // Another thread is already reporting; it ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  report_panic("panicked at std::terminate:\n" + uncaught_message());
  std::_Exit(panic_exit_code);
}

// Digits of `value`, `width` wide with leading zeros, at `out`.
char* put_digits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// The log line's time, from the clock alone: no locale, no time zone files, no allocation.
void put_time(char* out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  long seconds = now.tv_sec;
  long days = seconds / 86400;
  long in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  // Civil date from a day count (H. Hinnant's algorithm).
  long z = days + 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long day = doy - (153 * mp + 2) / 5 + 1;
  long month = mp < 10 ? mp + 3 : mp - 9;
  long year = yoe + era * 400 + (month <= 2);
  out = put_digits(out, year, 4);
  *out++ = '-';
  out = put_digits(out, month, 2);
  *out++ = '-';
  out = put_digits(out, day, 2);
  *out++ = 'T';
  out = put_digits(out, in_day / 3600, 2);
  *out++ = ':';
  out = put_digits(out, (in_day / 60) % 60, 2);
  *out++ = ':';
  out = put_digits(out, in_day % 60, 2);
  *out++ = '.';
  out = put_digits(out, now.tv_nsec / 1000, 6);
  *out = 'Z';
}

// A fatal signal: one line in the log with a single write, then the signal goes on to the handler
// that was there before. Only async-signal-safe calls here.
void on_signal(int number, siginfo_t* info, void* context) {
  for (std::size_t i = 0; i < signal_count; ++i) {
    if (fatal_signals[i] != number) continue;
    static std::atomic<bool> once{false};
    if (signal_log >= 0 && !once.exchange(true)) {
      int saved = errno;
      char line[time_width + sizeof signal_lines[i].tail];
      put_time(line);
      std::memcpy(line + time_width, signal_lines[i].tail, signal_lines[i].length);
      ssize_t ignored = ::write(signal_log, line, time_width + signal_lines[i].length);
      (void)ignored;
      errno = saved;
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

void prepare_signal_lines() {
  for (std::size_t i = 0; i < signal_count; ++i) {
    const char* name = sigabbrev_np(fatal_signals[i]);
    std::string line = format_log_line(std::chrono::system_clock::time_point{}, spdlog::level::err, shell_target,
                                       fmt::format("panic: panicked at signal {}:\nfatal signal SIG{}",
                                                   fatal_signals[i], name ? name : "?"));
    line.push_back('\n');
    std::string_view tail = std::string_view(line).substr(time_width);
    signal_lines[i].length = std::min(tail.size(), sizeof signal_lines[i].tail);
    std::memcpy(signal_lines[i].tail, tail.data(), signal_lines[i].length);
  }
}

}  // namespace

std::string panic_description(const std::source_location& where, std::string_view message) {
  std::string text = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) text += fmt::format(":\n{}", message);
  return text;
}

void install_uncaught_failure_handler() { std::set_terminate(on_terminate); }

void install_panic_hook() {
  if (hook_installed.exchange(true)) return;
  install_uncaught_failure_handler();
  // A task that fails ends alone; the hook reports it.
  host::set_task_failure_handler([](std::string_view message) { report_panic(fmt::format("panicked at task:\n{}", message)); });
  prepare_signal_lines();
  signal_log = log_file_for_errors(shell_target);
  for (std::size_t i = 0; i < signal_count; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(fatal_signals[i], &action, &previous_actions[i]);
  }
}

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
  std::_Exit(panic_exit_code);
}

}  // namespace pellix::shell
