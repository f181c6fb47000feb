// Internal: the state shared by the pieces of the desktop layer.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "pellix/desktop/app.h"

namespace pellix::desktop {

struct Tray;

struct Window::Impl {
  struct Core* core = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;  // ref held
  bool want_visible = true;  // shown once setup has run, unless setup hid it
  bool shown = false;
  bool edge_cursor = false;  // a resize cursor is up over the page's edge
  Window facade{this};
};

struct Core : std::enable_shared_from_this<Core> {
  std::atomic<bool> alive{false};
  std::atomic<int> exit_code{0};
  GMainLoop* loop = nullptr;

  std::mutex state_mutex;  // guards states
  std::map<std::type_index, std::shared_ptr<void>> states;

  // Main thread only from here on.
  AppConfig config;
  DialogService dialog;
  OpenerService opener;
  WindowEventHandler window_event;
  CommandHandler invoke;
  std::string origin;  // "<scheme>://localhost"
  std::string secret;  // known only to the bridge script of our own pages
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<Window::Impl>> windows;
  std::vector<std::shared_ptr<Tray>> trays;  // shared: Tray is defined in tray.cpp only
};

// bridge.cpp
void install_bridge(Window::Impl& window, WebKitUserContentManager* manager);
// tray.cpp
std::expected<std::shared_ptr<Tray>, DesktopError> make_tray(Core& core, TrayConfig config);
bool tray_activate(Tray& tray, std::string_view item_id);
bool tray_deliver(Tray& tray, const TrayEvent& event);
// Whether a panel shows the icon now, of either kind.
bool tray_shown(const Tray& tray);
const std::string& tray_id(const Tray& tray);
// app.cpp
GdkPixbuf* pixbuf_from(const Image& image);
bool is_own_origin(const Core& core, std::string_view uri);
// services.cpp
void default_services(DialogService& dialog, OpenerService& opener);

}  // namespace pellix::desktop
