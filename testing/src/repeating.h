#pragma once
// One side of a race a test runs against the host: a round repeated on a thread of its own, as fast
// as it goes, until stopped.

#include <atomic>
#include <functional>
#include <thread>

namespace pellix::testing {

class Repeating {
public:
  // Each round answers how many times it did what it races for (a swap, an exchange); done() is their
  // sum.
  explicit Repeating(std::function<int()> round);
  Repeating(const Repeating&) = delete;
  Repeating& operator=(const Repeating&) = delete;
  ~Repeating() { stop(); }

  // Waits for the round under way to end.
  void stop();
  int done() const { return done_; }

private:
  std::function<int()> round_;
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace pellix::testing
