/*
 * Hands out one registered spdlog logger per target, made on first request with the default
 * logger's sinks and level, and shortens long text for log lines.
 */
#include "pellix/host/core/log.h"
#include "pellix/host/core/log_text.h"

#include <mutex>
#include <string>

#include <fmt/format.h>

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
  // initialize_logger registers the logger itself when automatic registration is on, and
  // register_logger throws on a name already taken.
  if (!spdlog::get(name)) spdlog::register_logger(made);
  return made;
}

std::string log_cut(std::string_view text) {
  if (text.size() <= logged_text_bytes) return std::string(text);
  // `end` is the first byte dropped; while that byte continues a character, the cut moves back.
  auto end = logged_text_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}… ({} bytes)", text.substr(0, end), text.size());
}

}  // namespace pellix::host
