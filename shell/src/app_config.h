#pragma once
// The fixed description of the desktop program: its identity, its one window and its icon.

#include <string>
#include <string_view>
#include <vector>

#include "pellix/desktop/app.h"

namespace pellix::shell {

inline constexpr std::string_view app_product_name = "Pellix Host";
inline constexpr std::string_view app_version = "1.4.4";
inline constexpr std::string_view app_identifier = "app.pellix.host";
inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view url_scheme = "pellix";

// "<commit> · built <yyyy>-<mm>-<dd> · <full|short> title catalog", fixed when the program is built.
std::string build_text();

// 32 × 32 RGBA: the program's mark on a near-black rounded square.
desktop::Image default_window_icon();

// The addresses the page may open: the maker's site and the project page, each also with "/*".
std::vector<std::string> opener_scope();

// Built once at start, on the context thread.
desktop::AppConfig application_config();

}  // namespace pellix::shell
