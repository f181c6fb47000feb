#pragma once
// Loggers by target ("pellix_host::server", "pellix_host::media::index", ...). Each target is an spdlog
// logger of that name made from the process's default logger (its sinks), so the shell's formatter and
// target filter see the target as the logger's name.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace pellix::host {

inline constexpr std::string_view server_target = "pellix_host::server";
inline constexpr std::string_view convert_target = "pellix_host::convert";

std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace pellix::host
