/*
 * Gives media extras tests folders of their own, whole-file reads and writes, and a bridge from
 * coroutines to blocking code. run() spawns a task on the runtime's executor and blocks the
 * calling thread until the completion handler fulfils a promise. It must not be called from a
 * thread the executor needs for the task, or it waits for ever.
 */
#pragma once
// Helpers of the media extras tests: a temporary folder, running one task to its end, files
// written and read whole, and the ffmpeg program for test videos.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "pellix/host/core/runtime.h"

namespace pellix::host::testing {

class TempDir {
public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("pellix-extras-test-{}-{}", ::getpid(), counter.fetch_add(1));
    // The counter tells folders of one process apart and the pid those of different processes;
    // pids come round again, so leftovers under the same name are cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code error;
    // A test may have taken rights away from the folder; without them remove_all could not empty
    // it. The error codes keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs one task on `rt` and waits for its result.
template <class R>
R run(Runtime& rt, asio::awaitable<R> task) {
  std::promise<R> done;
  auto result = done.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e, auto... r) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(r)...);
  });
  // An exception from the task is thrown again here, in the caller's thread.
  return result.get();
}

inline void run(Runtime& rt, asio::awaitable<void> task) {
  std::promise<void> done;
  auto result = done.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  result.get();
}

// Runs ffmpeg quietly with `arguments`; true when it succeeded.
inline bool ffmpeg(std::string_view arguments) {
  // The shell splits `arguments`, so paths with spaces must come quoted. With -y an existing
  // output is overwritten without a question.
  std::string command = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y {} >/dev/null 2>&1", arguments);
  return std::system(command.c_str()) == 0;
}

}  // namespace pellix::host::testing
