// The tray icon. Where a StatusNotifier host runs (most current desktops) the icon is a
// StatusNotifierItem on the session bus, whose panel reports a left click as the item's activation;
// while no such panel shows it, it is an XEmbed status icon, which reports clicks by button.
#include <gdk/gdkx.h>

#include "pellix/desktop/core.h"
#include "pellix/desktop/status_notifier.h"

namespace pellix::desktop {

struct Tray {
  Core* core = nullptr;
  TrayConfig config;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  GtkStatusIcon* status_icon = nullptr;
  StatusNotifierHandle notifier;

  void show_status_icon(bool visible);

  ~Tray() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon) {
      gtk_status_icon_set_visible(status_icon, FALSE);
      g_object_unref(status_icon);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    notifier.reset();
    if (menu) gtk_widget_destroy(menu);
  }
};

namespace {

struct ItemData {
  Tray* tray;
  std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  Tray& tray = *item->tray;
  if (tray.config.on_menu) tray.config.on_menu(AppHandle(tray.core->shared_from_this()), item->id);
}

void deliver(Tray& tray, const TrayEvent& event) {
  if (tray.config.on_event) tray.config.on_event(AppHandle(tray.core->shared_from_this()), event);
}

MouseButton button_of(guint button) {
  if (button == 3) return MouseButton::Right;
  if (button == 2) return MouseButton::Middle;
  return MouseButton::Left;
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  TrayEvent e;
  e.kind = event->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::DoubleClick : TrayEvent::Kind::Click;
  e.button = button_of(event->button);
  e.state = ButtonState::Down;
  if (e.kind == TrayEvent::Kind::Click && event->type != GDK_BUTTON_PRESS) return FALSE;  // triple clicks
  deliver(tray, e);
  return FALSE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  deliver(tray, TrayEvent{TrayEvent::Kind::Click, button_of(event->button), ButtonState::Up});
  if (event->button == 1 && tray.config.menu_on_left_click) {
    gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;
}

void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), nullptr);
}

// The menu where the panel asked for it. The click was the panel's, so no event of ours places the
// menu: it goes at that point of the screen, opened as by a right click there. Where the screen has
// no such coordinates the panel's own menu serves.
void popup_at(Tray& tray, int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
  click->button.window = GDK_WINDOW(g_object_ref(root));
  click->button.send_event = TRUE;
  click->button.time = GDK_CURRENT_TIME;
  click->button.x = click->button.x_root = x;
  click->button.y = click->button.y_root = y;
  click->button.button = GDK_BUTTON_SECONDARY;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) gdk_event_set_device(click, gdk_seat_get_pointer(seat));
  GdkRectangle point{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(tray.menu), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, click);
  gdk_event_free(click);
}

// The panel's clicks as the same events the status icon gives: a press and a release.
void deliver_click(Tray& tray, MouseButton button) {
  deliver(tray, TrayEvent{TrayEvent::Kind::Click, button, ButtonState::Down});
  deliver(tray, TrayEvent{TrayEvent::Kind::Click, button, ButtonState::Up});
}

}  // namespace

const std::string& tray_id(const Tray& tray) { return tray.config.id; }

bool tray_activate(Tray& tray, std::string_view item_id) {
  for (auto& [id, widget] : tray.items) {
    if (id == item_id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return true;
    }
  }
  return false;
}

bool tray_deliver(Tray& tray, const TrayEvent& event) {
  deliver(tray, event);
  return true;
}

std::expected<std::shared_ptr<Tray>, DesktopError> make_tray(Core& core, TrayConfig config) {
  if (!config.icon) return std::unexpected(DesktopError{DesktopError::Kind::Tray, "the tray icon has no picture"});
  GdkPixbuf* pixbuf = pixbuf_from(*config.icon);
  if (!pixbuf) return std::unexpected(DesktopError{DesktopError::Kind::Tray, "the tray icon's picture is damaged"});

  auto tray = std::make_shared<Tray>();
  tray->core = &core;
  tray->config = std::move(config);
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : tray->config.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item), new ItemData{tray.get(), item.id},
                          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    tray->items.emplace_back(item.id, widget);
  }
  gtk_widget_show_all(tray->menu);

  StatusNotifierSpec spec;
  spec.id = tray->config.id;
  spec.tooltip = tray->config.tooltip;
  spec.icon = *tray->config.icon;
  spec.menu = tray->config.menu;
  spec.item_is_menu = tray->config.menu_on_left_click;
  Tray* self = tray.get();
  spec.on_activate = [self](MouseButton button) { deliver_click(*self, button); };
  spec.on_context_menu = [self](int x, int y) {
    deliver_click(*self, MouseButton::Right);
    popup_at(*self, x, y);
  };
  spec.on_menu = [self](const std::string& id) { tray_activate(*self, id); };
  // Never both icons at once: the status icon stands in while no panel shows the item.
  spec.on_shown = [self](bool shown) { self->show_status_icon(!shown); };
  tray->notifier = publish_status_notifier(std::move(spec));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  tray->status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_tooltip_text(tray->status_icon, tray->config.tooltip.c_str());
  gtk_status_icon_set_title(tray->status_icon, tray->config.tooltip.c_str());
  gtk_status_icon_set_name(tray->status_icon, tray->config.id.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(tray->status_icon, "button-press-event", G_CALLBACK(on_press), tray.get());
  g_signal_connect(tray->status_icon, "button-release-event", G_CALLBACK(on_release), tray.get());
  g_signal_connect(tray->status_icon, "popup-menu", G_CALLBACK(on_popup), tray.get());
  tray->show_status_icon(!tray->notifier || !status_notifier_shown(*tray->notifier));
  g_object_unref(pixbuf);
  return tray;
}

void Tray::show_status_icon(bool visible) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon) gtk_status_icon_set_visible(status_icon, visible ? TRUE : FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool tray_shown(const Tray& tray) {
  if (tray.notifier && status_notifier_shown(*tray.notifier)) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return tray.status_icon && gtk_status_icon_get_visible(tray.status_icon) && gtk_status_icon_is_embedded(tray.status_icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace pellix::desktop
