#pragma once
// The shell's application state: one per process, registered with the framework by the setup step
// and handed to every command that takes it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "pellix/host/server/host.h"

namespace pellix::shell {

// Why sharing stopped, when it has; written by the start-sharing task.
using ProblemText = host::Guarded<std::optional<std::string>>;

struct AppState {
  host::HostRef host;
  std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ProblemText> problem = std::make_shared<ProblemText>("problem lock");
  host::Guarded<host::TransferRates> rates{"rates lock", host::transfer_rates_new()};
};

}  // namespace pellix::shell
