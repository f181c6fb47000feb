// The tray on a desktop whose panel hosts StatusNotifier items: a session bus of the test's own, a
// watcher as a panel runs it, and calls on the item as the panel makes them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pellix/desktop/app.h"

extern char** environ;

namespace pellix::desktop {
namespace {

// dbus-daemon on a private address, for the life of the object.
struct SessionBus {
  pid_t pid = -1;
  std::string address;

  SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string print = "--print-address=" + std::to_string(fds[1]);
    char program[] = "dbus-daemon";
    char session[] = "--session";
    char nofork[] = "--nofork";
    char* argv[] = {program, session, nofork, print.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(fds[0]);
  }
  ~SessionBus() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A call that gets no answer within this has none coming; a loaded machine answers well inside it.
constexpr int call_bound_ms = 25000;

GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// The panel's side: owns the watcher's name on a thread and main context of its own, and records
// each item that registers.
class Watcher {
 public:
  // A watcher of a slow panel answers each registration only `answer_after` after it came.
  explicit Watcher(std::string address, std::chrono::milliseconds answer_after = {})
      : address_(std::move(address)), answer_after_(answer_after) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  ~Watcher() {
    if (loop_) {
      GMainLoop* loop = loop_;
      g_main_context_invoke(context_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    }
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // The items once one has registered, or none if none does within the bound.
  std::vector<std::string> wait_for_items(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return !items_.empty(); });
    return items_;
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = connect(address_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto& watcher = *static_cast<Watcher*>(self);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            {
              std::lock_guard lock(watcher.mutex_);
              watcher.items_.push_back(std::string(service) + " from " + (sender ? sender : "?"));
            }
            watcher.changed_.notify_all();
            if (watcher.answer_after_.count() > 0) {
              GSource* later = g_timeout_source_new(static_cast<guint>(watcher.answer_after_.count()));
              g_source_set_callback(
                  later,
                  [](gpointer i) {
                    g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(i), nullptr);
                    return G_SOURCE_REMOVE;
                  },
                  invocation, nullptr);
              g_source_attach(later, g_main_context_get_thread_default());
              g_source_unref(later);
              return;
            }
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          std::string property(name);
          if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (property == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    if (bus && info) {
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          call_bound_ms, nullptr, nullptr);
      if (owned) {
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        owns_name_ = reply == 1;
        g_variant_unref(owned);
      }
      loop_ = g_main_loop_new(context_, FALSE);
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    if (loop_) g_main_loop_run(loop_);
    if (loop_) g_main_loop_unref(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (info) g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string address_;
  std::chrono::milliseconds answer_after_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<std::string> items_;
};

// What the panel read from the item and its menu.
// A program whose one window starts hidden, so only its tray can be seen.
AppConfig hidden_window_config() {
  AppConfig config;
  config.product_name = "Test";
  config.identifier = "app.pellix.test";
  config.scheme = "pellix";
  config.windows = {WindowConfig{}};
  config.windows[0].visible = false;
  config.assets = [](std::string_view) -> std::expected<Asset, std::string> {
    Asset asset;
    asset.body = "<!doctype html><html><body></body></html>";
    asset.content_type = "text/html";
    return asset;
  };
  return config;
}

struct Seen {
  std::string id, category, status, title, tooltip_title, menu_path;
  bool item_is_menu = true;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_bytes;
  std::vector<std::pair<int, std::string>> menu;  // id and label of each entry below the root
};

std::string string_of(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (!v) return "(missing)";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "(not a string)";
  g_variant_unref(v);
  return out;
}

// The panel's reading of every property of the item, and the layout of its menu.
Seen read_item(GDBusConnection* bus, const std::string& service) {
  Seen seen;
  GVariant* all = g_dbus_connection_call_sync(bus, service.c_str(), "/StatusNotifierItem",
                                              "org.freedesktop.DBus.Properties", "GetAll",
                                              g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                                              G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, call_bound_ms, nullptr, nullptr);
  if (!all) return seen;
  GVariant* dict = g_variant_get_child_value(all, 0);
  seen.id = string_of(dict, "Id");
  seen.category = string_of(dict, "Category");
  seen.status = string_of(dict, "Status");
  seen.title = string_of(dict, "Title");
  seen.menu_path = string_of(dict, "Menu");
  if (GVariant* v = g_variant_lookup_value(dict, "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN)) {
    seen.item_is_menu = g_variant_get_boolean(v);
    g_variant_unref(v);
  }
  if (GVariant* v = g_variant_lookup_value(dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    g_variant_get_child(v, 2, "&s", &title);
    seen.tooltip_title = title;
    g_variant_unref(v);
  }
  if (GVariant* v = g_variant_lookup_value(dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
    if (g_variant_n_children(v) > 0) {
      GVariant* first = g_variant_get_child_value(v, 0);
      GVariant* bytes = nullptr;
      g_variant_get(first, "(ii@ay)", &seen.icon_width, &seen.icon_height, &bytes);
      gsize n = 0;
      auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      seen.icon_bytes.assign(data, data + n);
      g_variant_unref(bytes);
      g_variant_unref(first);
    }
    g_variant_unref(v);
  }
  g_variant_unref(dict);
  g_variant_unref(all);

  GVariant* layout = g_dbus_connection_call_sync(bus, service.c_str(), seen.menu_path.c_str(), "com.canonical.dbusmenu",
                                                 "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                 G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, call_bound_ms, nullptr,
                                                 nullptr);
  if (!layout) return seen;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    seen.menu.emplace_back(id, string_of(props, "label"));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return seen;
}

bool call_item(GDBusConnection* bus, const std::string& service, const char* path, const char* interface,
               const char* method, GVariant* args) {
  GVariant* answer = g_dbus_connection_call_sync(bus, service.c_str(), path, interface, method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, call_bound_ms, nullptr, nullptr);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

TEST(DesktopTray, OnAStatusNotifierPanelActivateClicksAndTheMenuComesFromTheBus) {
  SessionBus session;
  ASSERT_FALSE(session.address.empty()) << "dbus-daemon did not start";
  Watcher watcher(session.address);
  ASSERT_TRUE(watcher.owns_name());

  std::vector<std::string> handled;  // main thread only
  Seen seen;
  std::vector<std::string> registered;
  bool activated = false, opened = false, quitted = false;
  std::thread panel;
  AppConfig config = hidden_window_config();
  Builder builder;
  builder.on_ready([&](App& app) {
    TrayConfig tray;
    tray.id = "test-tray";
    tray.icon = Image{2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    tray.tooltip = "Test \u2014 a tray";
    tray.menu = {{"open", "Open it"}, {"quit", "Quit_now"}};
    tray.menu_on_left_click = false;
    tray.on_menu = [&](AppHandle handle, const std::string& id) {
      handled.push_back("menu " + id);
      if (id == "quit") handle.exit(0);
    };
    tray.on_event = [&](AppHandle, const TrayEvent& event) {
      handled.push_back(std::string("event ") + (event.button == MouseButton::Left ? "left " : "other ") +
                        (event.state == ButtonState::Up ? "up" : "down"));
    };
    // The panel's bus is the session bus while the tray is made.
    setenv("DBUS_SESSION_BUS_ADDRESS", session.address.c_str(), 1);
    auto added = app.add_tray(tray);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(added);
    registered = watcher.items();
    if (registered.empty()) {
      app.handle().exit(98);
      return;
    }
    std::string service = registered.front().substr(0, registered.front().find(' '));
    AppHandle handle = app.handle();
    panel = std::thread([&, service, handle] {
      GDBusConnection* bus = connect(session.address);
      if (bus) {
        seen = read_item(bus, service);
        activated = call_item(bus, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                              g_variant_new("(ii)", 10, 20));
        opened = call_item(bus, service, seen.menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u));
        quitted = call_item(bus, service, seen.menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      if (!quitted) handle.exit(97);
    });
  });
  auto result = builder.run(std::move(config));
  if (panel.joinable()) panel.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);

  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"))
      << registered[0];
  EXPECT_EQ(seen.id, "test-tray");
  EXPECT_EQ(seen.category, "ApplicationStatus");
  EXPECT_EQ(seen.status, "Active");
  EXPECT_EQ(seen.title, "Test \u2014 a tray");
  EXPECT_EQ(seen.tooltip_title, "Test \u2014 a tray");
  EXPECT_FALSE(seen.item_is_menu);  // so that the panel sends a left click as Activate
  EXPECT_EQ(seen.icon_width, 2);
  EXPECT_EQ(seen.icon_height, 2);
  EXPECT_EQ(seen.icon_bytes, (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11, 16, 13, 14, 15}));
  EXPECT_EQ(seen.menu, (std::vector<std::pair<int, std::string>>{{1, "Open it"}, {2, "Quit__now"}}));
  EXPECT_TRUE(activated);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(quitted);
  // Activate is the left click: its press and its release.
  EXPECT_EQ(handled, (std::vector<std::string>{"event left down", "event left up", "menu open", "menu quit"}));
}


// What GTK says while a run is caught: through GLib's log writer, which every GTK message passes, so
// that the standard error stream stays where it was and what an abort prints there is not lost.
struct GtkComplaints {
  std::mutex mutex;
  bool catching = false;
  std::string said;
};

GtkComplaints& gtk_complaints() {
  static GtkComplaints complaints;
  static std::once_flag installed;  // GLib takes one writer for the life of the process
  std::call_once(installed, [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
          std::string domain, message;
          for (gsize i = 0; i < n; ++i) {
            std::string_view key(fields[i].key);
            const char* text = static_cast<const char*>(fields[i].value);
            std::string value = fields[i].length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(fields[i].length));
            if (key == "GLIB_DOMAIN") domain = value;
            if (key == "MESSAGE") message = value;
          }
          auto& c = gtk_complaints();
          {
            std::lock_guard lock(c.mutex);
            if (c.catching && domain.starts_with("Gtk")) c.said += domain + ": " + message + "\n";
          }
          return g_log_writer_default(level, fields, n, nullptr);
        },
        nullptr, nullptr);
  });
  return complaints;
}

// An answer from the main loop, waited for by another thread: it outlives the wait, as a posted task
// that runs after the waiter has given up still writes it.
struct MainAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  bool given = false;
  bool shown = false, menu_up = false;

  bool wait(std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, bound, [&] { return given; });
  }
};

// Asks the main loop whether the tray shows and a menu is up; nothing if it gives no answer.
std::shared_ptr<MainAnswer> ask_main(const AppHandle& handle) {
  auto answer = std::make_shared<MainAnswer>();
  bool posted = handle.post([handle, answer] {
    bool shown = handle.tray_shown(), menu_up = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        menu_up = true;
    }
    g_list_free(windows);
    {
      std::lock_guard lock(answer->mutex);
      answer->shown = shown;
      answer->menu_up = menu_up;
      answer->given = true;
    }
    answer->cv.notify_all();
  });
  if (!posted || !answer->wait(std::chrono::seconds(20))) return nullptr;
  return answer;
}

// Asks the main loop until the tray shows, or until it plainly never will.
bool shows_within(const AppHandle& handle, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    auto answer = ask_main(handle);
    if (!answer) return false;
    if (answer->shown) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // between questions, not an order
  }
  return false;
}

// At login the panel often starts after the program: its watcher gets the item when it appears, and
// the panel's ContextMenu shows the menu where it asks, with no complaint from GTK.
TEST(DesktopTray, AWatcherThatStartsLaterGetsTheItemAndContextMenuShowsTheMenu) {
  SessionBus session;
  ASSERT_FALSE(session.address.empty()) << "dbus-daemon did not start";
  GtkComplaints& complaints = gtk_complaints();
  {
    std::lock_guard lock(complaints.mutex);
    complaints.said.clear();
    complaints.catching = true;
  }

  std::unique_ptr<Watcher> watcher;
  std::vector<std::string> handled;
  bool shown_before = true, shown_after = false, asked = false, menu_up = false;
  std::thread panel;
  AppConfig config = hidden_window_config();
  Builder builder;
  builder.on_ready([&](App& app) {
    TrayConfig tray;
    tray.id = "late-tray";
    tray.icon = Image{1, 1, {1, 2, 3, 4}};
    tray.tooltip = "Late";
    tray.menu = {{"quit", "Quit"}};
    tray.menu_on_left_click = false;
    tray.on_menu = [&](AppHandle handle, const std::string& id) {
      handled.push_back("menu " + id);
      handle.exit(0);
    };
    tray.on_event = [&](AppHandle, const TrayEvent& event) {
      if (event.button == MouseButton::Right && event.state == ButtonState::Up) handled.push_back("right up");
    };
    setenv("DBUS_SESSION_BUS_ADDRESS", session.address.c_str(), 1);
    auto added = app.add_tray(tray);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A failure here ends the run, which would otherwise wait for a click that never comes.
    if (!added) {
      ADD_FAILURE() << "no tray";
      app.handle().exit(96);
      return;
    }
    shown_before = app.handle().tray_shown();
    watcher = std::make_unique<Watcher>(session.address);
    if (!watcher->owns_name()) {
      ADD_FAILURE() << "the watcher did not get its name";
      app.handle().exit(96);
      return;
    }
    AppHandle handle = app.handle();
    panel = std::thread([&, handle] {
      auto items = watcher->wait_for_items(std::chrono::seconds(20));
      if (items.empty()) {
        handle.exit(98);
        return;
      }
      std::string service = items.front().substr(0, items.front().find(' '));
      GDBusConnection* bus = connect(session.address);
      if (!bus) {
        handle.exit(97);
        return;
      }
      asked = call_item(bus, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                        g_variant_new("(ii)", 200, 150));
      // The item answers first and opens the menu in the same turn of its main loop, so a question
      // posted once the answer is here comes after the menu has opened.
      auto first = ask_main(handle);
      if (!first) handle.exit(95);
      menu_up = first && first->menu_up;
      // That a panel shows it the item learns from answers of its own, which may come after the menu.
      shown_after = first && (first->shown || shows_within(handle, std::chrono::seconds(20)));
      call_item(bus, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u));
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    });
  });
  auto result = builder.run(std::move(config));
  if (panel.joinable()) panel.join();
  std::string said;
  {
    std::lock_guard lock(complaints.mutex);
    complaints.catching = false;
    said = complaints.said;
  }
  watcher.reset();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(shown_before);
  EXPECT_TRUE(shown_after);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(menu_up);
  EXPECT_EQ(said, "");
  EXPECT_EQ(handled, (std::vector<std::string>{"right up", "menu quit"}));
}

// A panel that answers the registration late, after seconds of a loaded machine, still shows the item:
// the item waits for the answer instead of taking a slow one for none.
TEST(DesktopTray, AWatcherThatAnswersLateStillShowsTheItem) {
  SessionBus session;
  ASSERT_FALSE(session.address.empty()) << "dbus-daemon did not start";
  std::unique_ptr<Watcher> watcher;
  bool shown_before = true, shown = false;
  std::thread panel;
  AppConfig config = hidden_window_config();
  Builder builder;
  builder.on_ready([&](App& app) {
    TrayConfig tray;
    tray.id = "slow-tray";
    tray.icon = Image{1, 1, {1, 2, 3, 4}};
    tray.tooltip = "Slow";
    setenv("DBUS_SESSION_BUS_ADDRESS", session.address.c_str(), 1);
    auto added = app.add_tray(tray);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A failure here ends the run, which would otherwise never end.
    if (!added) {
      ADD_FAILURE() << "no tray";
      app.handle().exit(96);
      return;
    }
    shown_before = app.handle().tray_shown();
    // Longer than the item's start waits for its own calls: the answer is late by any measure the item keeps.
    watcher = std::make_unique<Watcher>(session.address, std::chrono::milliseconds(3000));
    if (!watcher->owns_name()) {
      ADD_FAILURE() << "the watcher did not get its name";
      app.handle().exit(96);
      return;
    }
    AppHandle handle = app.handle();
    panel = std::thread([&, handle] {
      if (watcher->wait_for_items(std::chrono::seconds(20)).empty()) {
        handle.exit(98);
        return;
      }
      shown = shows_within(handle, std::chrono::seconds(20));
      handle.exit(0);
    });
  });
  auto result = builder.run(std::move(config));
  if (panel.joinable()) panel.join();
  watcher.reset();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(shown_before);
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace pellix::desktop
