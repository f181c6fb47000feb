#pragma once
// The tray icon, its menu, and the window's close behaviour: closing hides the window, or minimises
// it while no tray icon is shown to bring it back from.

#include <expected>
#include <string>

#include "pellix/desktop/app.h"

namespace pellix::shell {

inline constexpr std::string_view tray_id = "pellix-host";

std::expected<void, std::string> build_tray(desktop::App& app);
void on_tray_event(const desktop::AppHandle& app, const desktop::TrayEvent& event);
void on_menu_event(const desktop::AppHandle& app, const std::string& id);
void show_main_window(const desktop::AppHandle& app);
void hide_on_close(desktop::Window& window, desktop::WindowEvent& event);

}  // namespace pellix::shell
