#include "pellix/shell/tray.h"

#include <atomic>

#include <spdlog/spdlog.h>

#include "pellix/shell/app_config.h"
#include "pellix/shell/ending.h"

namespace pellix::shell {

std::expected<void, std::string> build_tray(desktop::App& app) {
  desktop::TrayConfig tray;
  tray.id = std::string(tray_id);
  if (!app.default_icon()) return std::unexpected(std::string("asset not found: the bundled window icon"));
  tray.icon = *app.default_icon();
  tray.tooltip = "Pellix Host \u2014 sharing a drive";
  tray.menu = {{"open", "Open Pellix Host"}, {"quit", "Quit and stop sharing"}};
  tray.menu_on_left_click = false;
  tray.on_menu = on_menu_event;
  tray.on_event = on_tray_event;
  auto built = app.add_tray(std::move(tray));
  if (!built) return std::unexpected(built.error().message);
  return {};
}

void on_tray_event(const desktop::AppHandle& app, const desktop::TrayEvent& event) {
  if (event.kind == desktop::TrayEvent::Kind::Click && event.button == desktop::MouseButton::Left &&
      event.state == desktop::ButtonState::Up) {
    show_main_window(app);
  }
}

void on_menu_event(const desktop::AppHandle& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    // On the main thread, which ends the program itself: nothing to force.
    spdlog::info("asked to quit from the tray");
    save_before_ending(app);
    app.exit(0);
  }
}

void show_main_window(const desktop::AppHandle& app) {
  desktop::Window* window = app.window(main_window);
  if (!window) return;
  // Each is tried whatever the one before gave.
  window->show();
  window->unminimize();
  window->set_focus();
}

void hide_on_close(desktop::Window& window, desktop::WindowEvent& event) {
  if (event.kind != desktop::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  // With no tray icon to bring it back from, a hidden window would be lost: it goes to the taskbar.
  if (window.app().tray_shown()) {
    window.hide();
  } else {
    window.minimize();
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      spdlog::info(
          "no tray icon is shown on this desktop, so the window went to the taskbar; starting Pellix Host again "
          "shows it, and its menu entry's \"Quit and stop sharing\" ends it");
    }
  }
}

}  // namespace pellix::shell
