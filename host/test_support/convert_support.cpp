/*
 * Gives timed conversion tests scripted clock readings and matching run lengths, and checks that
 * listed processes are gone.
 */
#include "convert_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace pellix::host::testing {

std::chrono::steady_clock::time_point BatchClock::now() {
  std::lock_guard lock(mutex_);
  auto index = reading_++;
  at_ += index < steps_.size() ? steps_[index] : std::chrono::seconds(10);
  return at_;
}

std::chrono::nanoseconds elapsed_for_speed(double speed) {
  // At speed 1.5 this is 12 / 1.5 = 8 seconds, or 8,000,000,000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(12.0 / speed * 1e9));
}

std::size_t ended_processes(const std::filesystem::path& pids) {
  std::ifstream in(pids);
  std::size_t count = 0;
  int pid = 0;
  while (in >> pid) {
    ++count;
    // Signal 0 only probes; an ended child that nobody has reaped still answers 0 and fails here.
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
  return count;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace pellix::host::testing
