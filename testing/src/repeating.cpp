/*
 * Calls the round over and over on its own thread and adds up the answers; stop_ is looked at
 * between rounds, so a round that blocks also holds up stop().
 */
#include "pellix/testing/repeating.h"

namespace pellix::testing {

Repeating::Repeating(std::function<int()> round)
    : round_(std::move(round)), thread_([this] {
        while (!stop_) done_ += round_();
      }) {}

void Repeating::stop() {
  stop_ = true;
  // The destructor calls stop() again after a test has, and a thread can be joined only once.
  if (thread_.joinable()) thread_.join();
}

}  // namespace pellix::testing
