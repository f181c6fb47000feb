#include "pellix/host/core/log.h"

#include <mutex>
#include <string>

namespace pellix::host {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::string name(target);
  std::lock_guard lock(mutex);
  if (auto found = spdlog::get(name)) return found;
  auto base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  made->set_level(base->level());
  // Takes the registry's formatter and any level set for this name.
  spdlog::initialize_logger(made);
  if (!spdlog::get(name)) spdlog::register_logger(made);
  return made;
}

}  // namespace pellix::host
