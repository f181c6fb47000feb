/*
 * Hands out the executor of one process-wide asio context, whose detached worker threads the first
 * call starts.
 */
#include "pellix/shell/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace pellix::shell {

asio::any_io_executor command_executor() {
  // One worker per processor, made on first use and never stopped.
  struct Runtime {
    asio::io_context context;
    // Without this guard run() would return, and its thread end, once no work is left.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    Runtime() {
      // hardware_concurrency() may answer 0.
      unsigned n = std::max(1u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < n; ++i) std::thread([this] { context.run(); }).detach();
    }
  };
  static Runtime* runtime = new Runtime();
  return runtime->context.get_executor();
}

}  // namespace pellix::shell
