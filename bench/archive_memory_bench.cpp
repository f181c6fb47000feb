// What a batch's build really holds against what the archives' room charges it, at each zstd level
// and for a plain stream, on random bytes and on text, for folders of several sizes: each build runs
// in a process of its own (so nothing a build before it left is counted or reused), with the
// host's own build_archive and its read-ahead pool, and its peak resident memory over the process's
// start is taken every millisecond. The goal: held / charged at most 1 everywhere, and near it
// where the compressor's copies dominate.
//
//   pellix_archive_memory_bench [largest folder in MiB, default 256]

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/archive.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/file_system.h"
#include "pellix/platform/memory.h"

namespace fs = std::filesystem;
using namespace pellix::host;

namespace {

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Files of 1 MiB until `mib`: random bytes, or sentences of words drawn at random.
std::vector<std::string> write_folder(const fs::path& root, const std::string& name, std::uint64_t mib, bool text) {
  const char* words[] = {"the ", "host ", "keeps ", "a ", "folder ", "of ", "household ", "files ", "and ",
                         "serves ", "them ", "to ", "every ", "device ", "that ", "asks. ", "\n"};
  fs::create_directories(root / name);
  std::vector<std::string> paths;
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (std::uint64_t f = 0; f < mib; ++f) {
    std::string bytes;
    bytes.reserve((1u << 20) + 64);
    while (bytes.size() < (1u << 20)) {
      if (text) {
        bytes += words[next() % std::size(words)];
      } else {
        auto v = next();
        bytes.append(reinterpret_cast<const char*>(&v), 8);
      }
    }
    bytes.resize(1u << 20);
    auto path = fmt::format("{}/{:04}.bin", name, f);
    std::ofstream(root / path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    paths.push_back(path);
  }
  return paths;
}

// The build's peak over the process's resident memory before it, in a child process.
std::uint64_t held_by_build(const Vault& vault, const std::vector<std::string>& paths, std::uint8_t level) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::exit(1);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    asio::thread_pool pool(4);
    // As the host builds it: sized first.
    const auto expected = archive_stream_size(vault, paths).stream;
    const auto before = resident_bytes();
    std::atomic<bool> done = false;
    std::atomic<std::uint64_t> peak = before;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto stream = build_archive(vault, paths, level > 0, level > 0 ? std::optional<std::int32_t>(level) : std::nullopt,
                                archive_total_limit, &pool, expected);
    peak = std::max(peak.load(), resident_bytes());
    done = true;
    sampler.join();
    std::uint64_t held = stream ? peak.load() - before : 0;
    (void)!::write(pipe_ends[1], &held, sizeof held);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::uint64_t held = 0;
  (void)!::read(pipe_ends[0], &held, sizeof held);
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  // As the host sets its allocator up: large blocks come from the system and go back to it.
  pellix::platform::set_freed_memory_bounds(allocator_own_block_bytes, allocator_kept_free_bytes);
  const std::uint64_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  char folder_template[] = "/tmp/pellix-archive-memory.XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const fs::path root = fs::canonical(folder_template);
  const Vault vault(VaultRoot(root, "Bench", pellix::platform::system_files()));
  std::printf("%-6s %-5s %6s %12s %12s %7s\n", "data", "level", "MiB", "charged MiB", "held MiB", "ratio");
  double worst = 0;
  for (bool text : {false, true}) {
    for (std::uint64_t mib : {1, 8, 32, 64, 128, 256}) {
      if (mib > largest) continue;
      auto paths = write_folder(root, fmt::format("{}-{}", text ? "text" : "random", mib), mib, text);
      for (std::uint8_t level = 0; level <= 9; ++level) {
        const auto size = archive_stream_size(vault, paths);
        const double charged = static_cast<double>(archive_build_charge(size, level)) / (1 << 20);
        const double held = static_cast<double>(held_by_build(vault, paths, level)) / (1 << 20);
        worst = std::max(worst, held / charged);
        std::printf("%-6s %-5d %6llu %12.1f %12.1f %7.2f\n", text ? "text" : "random", level,
                    static_cast<unsigned long long>(mib), charged, held, held / charged);
        std::fflush(stdout);
      }
      fs::remove_all(root / fmt::format("{}-{}", text ? "text" : "random", mib));
    }
  }
  std::printf("highest held / charged: %.2f (goal <= 1)\n", worst);
  fs::remove_all(root);
  return worst <= 1 ? 0 : 2;
}
