// Internal: the tray icon as a StatusNotifierItem on the session bus, with its menu as a
// com.canonical.dbusmenu object, for desktops whose panel hosts such items (KDE, GNOME with its
// indicator extension, and most others today).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellix/desktop/app.h"

namespace pellix::desktop {

struct StatusNotifierSpec {
  std::string id;
  std::string tooltip;
  Image icon;
  std::vector<MenuItem> menu;
  bool item_is_menu = false;  // the panel opens the menu on a left click itself
  // Called on the thread that published the item, from its main context.
  std::function<void(MouseButton)> on_activate;  // Left for a primary click, Middle for a secondary one
  // The panel asks the item to show its menu itself, at this point of the screen.
  std::function<void(int x, int y)> on_context_menu;
  std::function<void(const std::string& item_id)> on_menu;
  // The item came onto a panel (a watcher with a panel behind it took it) or went off it.
  std::function<void(bool shown)> on_shown;
};

class StatusNotifierItem;

struct StatusNotifierDeleter {
  void operator()(StatusNotifierItem* item) const;
};
using StatusNotifierHandle = std::unique_ptr<StatusNotifierItem, StatusNotifierDeleter>;

// Publishes the item on a connection of its own to the session bus and registers it with
// org.kde.StatusNotifierWatcher, now and whenever a watcher appears (a panel that starts after us, or
// restarts). Empty when there is no session bus. The item lives as long as the handle.
StatusNotifierHandle publish_status_notifier(StatusNotifierSpec spec);

// Whether a panel shows the item now; while it does not, the caller shows an icon of another kind.
bool status_notifier_shown(const StatusNotifierItem& item);

}  // namespace pellix::desktop
