#include "pellix/shell/ending.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "pellix/shell/app_state.h"
#include "pellix/shell/panic.h"

namespace pellix::shell {

namespace {

std::atomic<bool> ending{false};

// The signal handler's only work: the number, through a pipe, to the thread that acts on it.
int signal_pipe_write = -1;

void on_end_signal(int number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(number);
  ssize_t ignored = ::write(signal_pipe_write, &byte, 1);
  (void)ignored;
  errno = saved;
}

// Made before anything asks for the end: a main thread held inside the allocator or the thread table
// (a sanitizer's, say) would keep a thread made at that moment from ever starting.
std::atomic<bool> ender_made{false};

void make_ender() {
  if (ender_made.exchange(true)) return;
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "pellix-ending");
      ending.wait(false);
      std::this_thread::sleep_for(main_thread_end_wait);
      spdlog::error("the main thread did not end the program within {}s; it is stuck, so the program ends without it",
                    main_thread_end_wait.count());
      // The log is written line by line as it goes and every store when it changes; nothing waits.
      std::_Exit(forced_end_exit_code);
    }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

}  // namespace

void save_before_ending(const desktop::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state || !state->host) return;
  if (auto saved = host::save_config_if_changed(*state->host); !saved)
    spdlog::warn("could not save the settings on the way out: {}", saved.error());
}

void end_program(const desktop::AppHandle& app, std::string_view why) {
  spdlog::info("{}", why);
  make_ender();
  if (ending.exchange(true)) return;
  // Told before the main thread is asked, so that nothing the main thread holds can stop it.
  ending.notify_all();
  // Before the main loop is asked: once asked, it ends the process without waiting for this thread.
  save_before_ending(app);
  app.exit(0);
}

void end_on_signals(const desktop::AppHandle& app) {
  make_ender();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    spdlog::warn("SIGINT and SIGTERM end the program at once, without a log line: {}", ::strerror(errno));
    return;
  }
  signal_pipe_write = ends[1];
  try {
    std::thread([app, read_end = ends[0]] {
      pthread_setname_np(pthread_self(), "pellix-signals");
      for (;;) {
        unsigned char number = 0;
        ssize_t got = ::read(read_end, &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return;
        const char* name = sigabbrev_np(number);
        end_program(app, std::string("asked to quit by SIG") + (name ? name : "?"));
      }
    }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM}) ::sigaction(number, &action, nullptr);
}

}  // namespace pellix::shell
