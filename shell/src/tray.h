#pragma once
// The tray icon, its menu, and the window's close behaviour: closing hides the window, or minimises
// it while no tray icon is shown to bring it back from.

#include <expected>
#include <string>

#include "pellix/platform/desktop/app.h"

namespace pellix::shell {

inline constexpr std::string_view tray_id = "pellix-host";

std::expected<void, std::string> build_tray(platform::desktop::App& app);
void on_tray_event(const platform::desktop::AppHandle& app, const platform::desktop::TrayEvent& event);
void on_menu_event(const platform::desktop::AppHandle& app, const std::string& id);
void show_main_window(const platform::desktop::AppHandle& app);
void hide_on_close(platform::desktop::Window& window, platform::desktop::WindowEvent& event);

}  // namespace pellix::shell
