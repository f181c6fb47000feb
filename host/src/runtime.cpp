/*
 * Owns the worker threads that run the Asio context, plus a separate pool for blocking work, and
 * routes task failures to a handler or the log. The work guard keeps idle workers inside run()
 * until stop() is called. The failure handler is shared by the whole process behind one mutex.
 */
#include "pellix/host/runtime.h"

#include <algorithm>
#include <mutex>

#include "pellix/host/log.h"

namespace pellix::host {

namespace {

// hardware_concurrency may return 0 when the count is unknown.
std::size_t processors() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& failure_handler() {
  static std::function<void(std::string_view)> h;
  return h;
}

}  // namespace

// Zero means choose by machine: 2 processors give 2 workers and 4 blocking threads, 8 give 8 of
// each.
Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : work_(asio::make_work_guard(context_)), blocking_(blocking ? blocking : std::max<std::size_t>(4, processors())) {
  if (workers == 0) workers = processors();
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

// Joins the workers, so it must not run on one of them. The destructor may call it again, as the
// list is empty by then.
void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::shared() {
  // Never destroyed: tasks may still run while static objects are torn down at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

void set_task_failure_handler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(handler_mutex());
  failure_handler() = std::move(handler);
}

void report_task_failure(std::string_view message) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(handler_mutex());
    // Copied so the handler runs without the mutex and may itself install another handler.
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

}  // namespace pellix::host
