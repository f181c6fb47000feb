// A small program that starts logging as the desktop program does and then fails in the way its
// first argument names: "throw" (an exception no one catches on the main thread), "abort" (a fatal
// signal) or "task" (failures inside tasks of the runtime, after which it carries on and ends with 0).
#include <asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "pellix/host/core/runtime.h"
#include "pellix/shell/logging.h"
#include "pellix/shell/panic.h"

namespace {

asio::awaitable<void> failing_task() {
  throw std::runtime_error("a task fell over");
  co_return;
}

std::size_t count_in_file(const char* path, const std::string& needle) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::size_t count = 0;
  for (auto at = text.str().find(needle); at != std::string::npos; at = text.str().find(needle, at + 1)) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellix;
  if (argc != 3) return 2;
  shell::install_uncaught_failure_handler();
  if (!shell::install_logger(argv[2], shell::filter_from_environment())) return 2;
  shell::install_panic_hook();
  spdlog::info("probe started");
  const std::string mode = argv[1];
  if (mode == "throw") throw std::runtime_error("the disk is on fire");
  if (mode == "abort") std::abort();
  if (mode != "task") return 2;
  auto& runtime = host::Runtime::shared();
  asio::post(runtime.executor(), [] { throw std::runtime_error("a handler fell over"); });
  host::spawn(runtime.executor(), failing_task());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_in_file(argv[2], "panicked at task") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  spdlog::info("still running");
  std::fflush(nullptr);
  std::_Exit(0);
}
