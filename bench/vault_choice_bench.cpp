// Sharing a big folder as the dashboard's Share button does (choose_vault) on a host of its own: the
// time until the choice answers and the time until its folder watcher has walked the tree, against
// choosing an empty folder in the same run (the reference), and against the plain walk that the
// choice waited for before the walk ran on the watcher's own thread (the tree watched on the calling
// thread, as before). A made tree of PELLIX_BENCH_FOLDERS folders (default 200,000: groups of 1,000)
// in TMPDIR, or the tree at PELLIX_BENCH_TREE. Goal: the choice answers within 2x the empty folder's
// time, whatever the tree holds.
#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/server/start.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/host/vault/watch.h"
#include "pellix/platform/notify.h"

namespace fs = std::filesystem;
using namespace pellix;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

fs::path made_tree(const fs::path& work) {
  if (const char* given = std::getenv("PELLIX_BENCH_TREE")) return given;
  const long folders = std::getenv("PELLIX_BENCH_FOLDERS") ? std::atol(std::getenv("PELLIX_BENCH_FOLDERS")) : 200000;
  const fs::path tree = work / "tree";
  const long groups = std::max(1L, folders / 1000);
  for (long g = 0; g < groups; ++g)
    for (long f = 0; f + 1 < folders / groups; ++f) fs::create_directories(tree / fmt::format("g{:03}", g) / fmt::format("f{:04}", f));
  return tree;
}

struct Chosen {
  double answered = 0;
  double walked = 0;
};

Chosen choose(const fs::path& config_dir, const fs::path& vault) {
  host::Runtime runtime(2, 2);
  auto config = host::new_config("Bench host").value();
  config.library_enabled = false;
  const auto config_path = config_dir / "host.json";
  (void)host::write_config(config, config_path);
  host::HostOptions options;
  options.executor = runtime.executor();
  options.blocking = &runtime.blocking_pool();
  auto state = host::start_host(config, config_path, options).value();
  const auto began = Clock::now();
  auto done = asio::co_spawn(runtime.executor(), host::choose_vault(state, vault.string(), "Bench"), asio::use_future);
  (void)done.get();
  Chosen out;
  out.answered = seconds_since(began);
  auto watcher = asio::co_spawn(runtime.executor(), host::wait_change_sender(*state), asio::use_future).get();
  while (watcher && !watcher->progress().walked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out.walked = seconds_since(began);
  runtime.stop();
  return out;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/pellix-choice-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const fs::path tree = made_tree(work);
  fs::create_directories(work / "empty");
  Chosen empty{}, big{};
  double plain = 1e9;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(work / "cfg");
    fs::create_directories(work / "cfg");
    auto e = choose(work / "cfg", work / "empty");
    fs::remove_all(work / "cfg");
    fs::create_directories(work / "cfg");
    auto b = choose(work / "cfg", tree);
    if (round == 0 || e.answered < empty.answered) empty = e;
    if (round == 0 || b.answered < big.answered) big = b;
    auto opened = platform::open_tree_notifications().value();
    const auto began = Clock::now();
    (void)opened.source.watch_tree(tree, platform::TreeAccess::of_folder(tree).value());
    plain = std::min(plain, seconds_since(began));
  }
  fmt::print("choosing an empty folder: answered in {:.4f} s\n", empty.answered);
  fmt::print("choosing {}: answered in {:.4f} s ({:.2f}x the empty folder), walked in {:.3f} s\n", tree.string(),
             big.answered, big.answered / empty.answered, big.walked);
  fmt::print("the walk a choice waited for before (the tree watched on the calling thread): {:.3f} s ({:.1f}x the "
             "empty folder's answer)\n",
             plain, plain / empty.answered);
  if (!std::getenv("PELLIX_BENCH_TREE")) fs::remove_all(work);
  return 0;
}
