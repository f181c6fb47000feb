#pragma once
// The shell's application state: one per process, registered with the framework by the setup step
// and handed to every command that takes it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pellix/shell/host_link.h"

namespace pellix::shell {

// The text that says why sharing stopped, behind "problem lock".
struct ProblemText {
  std::mutex mutex;  // "problem lock"
  std::optional<std::string> text;

  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
};

struct AppState {
  HostHandle host;
  std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ProblemText> problem = std::make_shared<ProblemText>();
  RatesCell rates;  // "rates lock"
};

}  // namespace pellix::shell
