#include "pellix/host/core/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/log.h"

namespace pellix::host {

namespace {

std::size_t processors() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

// A handler that throws ends itself only: the worker reports it and goes on with the others.
void run_handlers(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      report_task_failure(describe_exception(std::current_exception()));
    }
  }
}

std::function<void(std::string_view)>& failure_handler() {
  static std::function<void(std::string_view)> h;
  return h;
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : work_(asio::make_work_guard(context_)),
      blocking_threads_(blocking ? blocking : std::max<std::size_t>(4, processors())),
      blocking_(blocking_threads_),
      long_(std::max<std::size_t>(long_job_threads_least, processors() / long_job_share_divisor)) {
  if (workers == 0) workers = processors();
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run_handlers(context_); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  stop_workers();
  blocking_.join();
  long_.join();
  web_.join();
}

Runtime& Runtime::shared() {
  // Never destroyed, but its workers stop at exit before the static objects that tasks use (the
  // loggers' registry among them) are torn down: a task running on during that teardown would touch
  // freed memory. Work on the blocking pool is not waited for; what it hands back is never run.
  static Runtime* rt = [] {
    spdlog::default_logger_raw();  // the registry, made first, goes after the workers have stopped
    auto* made = new Runtime();
    std::atexit([] { shared().stop_workers(); });
    return made;
  }();
  return *rt;
}

void Runtime::stop_workers() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  blocking_.stop();
  long_.stop();
  web_.stop();
}

void set_task_failure_handler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(handler_mutex());
  failure_handler() = std::move(handler);
}

void report_task_failure(std::string_view message) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(handler_mutex());
    h = failure_handler();
  }
  if (h) {
    h(message);
    return;
  }
  logger(server_target)->error("panic: {}", message);
}

std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

HostError background_task_error(std::string_view failure) {
  return HostError::bad_request(fmt::format("a background task failed: {}", failure));
}

}  // namespace pellix::host
