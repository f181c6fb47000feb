#include "pellix/host/core/freed_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "pellix/host/core/limits.h"

using namespace pellix::host;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Transfers end every `step` for `seconds` (a small reader's Reads, once a second), while the heap's free
// bytes change as `changes` says at the given seconds; the heap's pages going back changes no count, as
// with the allocator. Gives the seconds at which the pages went back, and how often the heap was counted.
struct Run {
  std::vector<double> returns;
  int counted = 0;
};
Run busy_run(const std::map<int, std::int64_t>& changes, int seconds, std::chrono::milliseconds step = 1000ms) {
  BusyReturns rule;
  std::uint64_t free = 20 * MiB;
  Run run;
  const auto start = BusyReturns::Clock::time_point{} + 1h;
  for (auto at = 0ms; at < std::chrono::seconds(seconds); at += step) {
    if (at % 1000ms == 0ms)
      if (auto change = changes.find(static_cast<int>(at / 1000ms)); change != changes.end())
        free = static_cast<std::uint64_t>(static_cast<std::int64_t>(free) + change->second);
    const auto now = start + at;
    if (rule.ended(now, [&] {
          ++run.counted;
          return free;
        })) {
      run.returns.push_back(static_cast<double>(at.count()) / 1000);
      rule.given_back(now, free);
    }
  }
  return run;
}

}  // namespace

// The host is never quiet: a small reader's Read ends every second. A crowd's 130 MiB, freed at 20 s,
// goes back at once; two bursts close together go back the interval apart; what a burst takes again
// from pages that went back and frees again goes back too; a few MiB coming and going never does.
TEST(FreedMemory, ABurstsPagesGoBackWhileTransfersGoOn) {
  EXPECT_EQ(busy_run({{20, 130 * MiB}}, 60).returns, std::vector<double>{20});

  static_assert(freed_memory_busy_interval == 10s);
  EXPECT_EQ(busy_run({{20, 130 * MiB}, {24, 64 * MiB}}, 60).returns, (std::vector<double>{20, 30}));

  // Used again from what went back (the count falls), then freed again.
  EXPECT_EQ(busy_run({{20, 130 * MiB}, {35, -int64_t{100 * MiB}}, {40, 100 * MiB}}, 60).returns,
            (std::vector<double>{20, 40}));

  std::map<int, std::int64_t> small;
  for (int s = 0; s < 60; s += 2) small[s] = 24 * MiB, small[s + 1] = -int64_t{24 * MiB};
  EXPECT_TRUE(busy_run(small, 60).returns.empty());
  EXPECT_TRUE(busy_run({{20, 16 * MiB}, {40, 8 * MiB}}, 60).returns.empty());
}

// A crowd's connections end many times a second: the heap is counted once a second at most.
TEST(FreedMemory, TheHeapIsCountedOnceASecondAtMost) {
  auto run = busy_run({{20, 130 * MiB}}, 60, 10ms);
  EXPECT_EQ(run.returns, std::vector<double>{20});
  EXPECT_EQ(run.counted, 60);
}
