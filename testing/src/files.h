#pragma once
// What the tests of several modules need around the file system and the process: a temporary
// folder, files written and read whole, sparse files, an environment variable set for a while, and
// waiting for something another thread does.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pellix::testing {

// A new folder of its own in the system's temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;

  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

// Writes `bytes` as the whole file, making the folders above it.
void write_file(const std::filesystem::path& file, std::string_view bytes);
std::string read_file(const std::filesystem::path& file);
// A file of `size` bytes that takes no room (a hole), making the folders above it.
void sparse_file(const std::filesystem::path& file, std::uint64_t size);

// Sets an environment variable (or removes it, with none) for the life of the value.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> before_;
};

// True as soon as `done()` is; false when it is still not after `limit`.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace pellix::testing
