#include "pellix/shell/run.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "pellix/host/server/host.h"
#include "pellix/net/text.h"
#include "pellix/platform/limits.h"
#include "pellix/platform/single_instance.h"
#include "pellix/shell/app_config.h"
#include "pellix/shell/commands.h"
#include "pellix/shell/host_link.h"
#include "pellix/shell/logging.h"
#include "pellix/shell/panic.h"
#include "pellix/shell/setup.h"
#include "pellix/shell/single_copy.h"
#include "pellix/shell/tray.h"

namespace pellix::shell {

namespace {

constexpr std::size_t context_stack = 8 * 1024 * 1024;

// What a later start tells on its standard error when the running copy did not do what it asked.
void tell_copy_not_answering(const std::filesystem::path& folder, bool asked_to_quit) {
  auto process = platform::running_copy_process(folder);
  std::string copy = process ? fmt::format("Pellix Host (process {})", *process) : std::string("Pellix Host");
  std::string hard_end = process ? fmt::format("kill -9 {}", *process) : std::string("pkill -KILL -x pellix-host");
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(platform::running_copy_wait).count();
  std::string text;
  if (asked_to_quit) {
    text = fmt::format("{} was asked to quit but is still running after {} seconds; end it with \"{}\".\n", copy,
                       waited, hard_end);
  } else {
    std::string end = process ? fmt::format("kill {}", *process) : std::string("pkill -x pellix-host");
    text = fmt::format(
        "{} is already running but did not show its window within {} seconds. If it does not come, end it with "
        "\"{}\" (\"{}\" if it stays) and start it again.\n",
        copy, waited, end, hard_end);
  }
  std::fputs(text.c_str(), stderr);
}

// What a later start tells on its standard output when the running copy is there: it does nothing else.
void tell_copy_running(const std::filesystem::path& folder, std::string_view what_then) {
  auto process = platform::running_copy_process(folder);
  std::string copy = process ? fmt::format("Pellix Host is already running (process {})", *process)
                             : std::string("Pellix Host is already running");
  std::fputs(fmt::format("{}{}.\n", copy, what_then).c_str(), stdout);
}

struct ContextJob {
  std::optional<desktop::AppConfig> config;
  bool failed = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->config = application_config();
  } catch (const std::exception& e) {
    report_panic(panic_description(std::source_location::current(), e.what()));
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread of the window's libraries can read the environment this changes.
  host::dashboard::start_process_libraries();
  install_uncaught_failure_handler();
  set_command_line(argc, argv);
  // Nothing is logged anywhere until the log file is open.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(std::string(shell_target)));
  std::filesystem::path config_file = host::config_path();
  // Two copies on one folder would each save what they hold over the other's settings, so the lock
  // comes before any file there is opened, the log included.
  auto lock = platform::InstanceLock::take(config_file.parent_path());
  // Asked to quit, a start tells the running copy and waits for it to end, or finds none and does
  // nothing.
  if (asked_to_quit()) {
    if (lock && !*lock &&
        platform::ask_running_copy_to_quit(config_file.parent_path()) == platform::Asked::NoAnswer) {
      tell_copy_not_answering(config_file.parent_path(), true);
      return 1;
    }
    return 0;
  }
  if (lock && !*lock) {
    if (started_at_login()) {
      tell_copy_running(config_file.parent_path(), ", so this start at login leaves it as it is");
      return 0;
    }
    switch (platform::ask_running_copy_to_show(config_file.parent_path())) {
      case platform::Asked::NoAnswer:
        tell_copy_not_answering(config_file.parent_path(), false);
        return 1;
      case platform::Asked::Done:
        tell_copy_running(config_file.parent_path(), " and has shown its window");
        return 0;
      case platform::Asked::NoCopy:
        return 0;
    }
    return 0;
  }
  if (lock) keep_instance_lock(std::move(**lock));
  std::optional<std::filesystem::path> log_file;
  if (config_file.has_parent_path()) {
    auto candidate = config_file.parent_path() / "host.log";
    if (install_logger(candidate, filter_from_environment())) {
      log_file = candidate;
      install_panic_hook();
    }
  }
  spdlog::info("Pellix Host {} ({}) starting; log at {}", app_version, build_text(),
               log_file ? "Some(" + net::debug_quoted(log_file->string()) + ")" : std::string("None"));
  if (!lock) {
    spdlog::warn("could not lock {}: {}; another copy may use the same settings",
                 config_file.parent_path().string(), lock.error().message());
  }
  // Every device connection costs a descriptor, as every open file does.
  if (auto limit = platform::raise_open_file_limit()) {
    spdlog::debug("open files: at most {}", *limit);
  } else {
    spdlog::debug("open files: the limit stays at {}: {}", platform::open_file_limit(), limit.error().message());
  }

  desktop::Builder builder;
  builder.dialog({});
  desktop::OpenerService opener;
  opener.url_scope = opener_scope();
  opener.open_links = true;
  builder.opener(std::move(opener));
  builder.setup(setup);
  builder.on_window_event(hide_on_close);
  builder.invoke_handler([](const desktop::AppHandle& app, const desktop::CommandCall& call, desktop::Reply reply) {
    return dispatch_command(app, host::Runtime::shared().executor(), call, std::move(reply));
  });

  // The application context is built on a thread of its own with a large stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack);
  pthread_t thread;
  int started = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
  pthread_setname_np(thread, "pellix-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.config) {
    std::fputs("the application context failed during its creation\n", stderr);
    return panic_exit_code;
  }

  auto result = builder.run(std::move(*job.config));
  if (!result) {
    if (result.error().kind == desktop::DesktopError::Kind::Setup) panic("Failed to setup app: " + result.error().message);
    panic("could not start Pellix Host: " + result.error().message);
  }
  return *result;
}

}  // namespace pellix::shell
