// Internal: the tray icon as a StatusNotifierItem on the session bus, with its menu as a
// com.canonical.dbusmenu object, for desktops whose panel hosts such items (KDE, GNOME with its
// indicator extension, and most others today).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellix/platform/desktop/app.h"

namespace pellix::platform::desktop {

struct StatusNotifierSpec {
  std::string id;
  std::string tooltip;
  Image icon;
  std::vector<MenuItem> menu;
  bool item_is_menu = false;  // the panel opens the menu on a left click itself
  // Called on the thread that published the item, from its main context.
  std::function<void(MouseButton)> on_activate;  // Left for a primary click, Middle for a secondary one
  std::function<void()> on_context_menu;         // the panel asks the item to show its menu itself
  std::function<void(const std::string& item_id)> on_menu;
};

class StatusNotifierItem;

struct StatusNotifierDeleter {
  void operator()(StatusNotifierItem* item) const;
};
using StatusNotifierHandle = std::unique_ptr<StatusNotifierItem, StatusNotifierDeleter>;

// Publishes the item on a connection of its own to the session bus and registers it with
// org.kde.StatusNotifierWatcher. Empty when there is no session bus, no watcher, or no panel behind
// the watcher: the caller then shows an icon of another kind. The item lives as long as the handle.
StatusNotifierHandle publish_status_notifier(StatusNotifierSpec spec);

}  // namespace pellix::platform::desktop
