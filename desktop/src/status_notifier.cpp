/*
 * Shows a tray icon with a flat menu on panels that speak the StatusNotifierItem protocol, by
 * serving two D-Bus objects, the icon and its menu, on a connection of its own.
 * publish_status_notifier() builds the item and publish() connects, takes a bus name, registers
 * the objects and asks the watcher to take the item, with blocking calls. From then on GLib
 * callbacks drive everything: panel calls become the spec's click and menu callbacks, and watcher
 * or host changes go through set_shown(). The state is held in plain fields without a lock, so the
 * code relies on these callbacks arriving in the main context of the thread that published.
 */
#include "pellix/desktop/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

namespace pellix::desktop {

namespace {

// Serves both as the bus name to call and as the interface name, which is why the calls to the
// watcher pass it twice.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// Registration hands the watcher only a bus name, so the item has to sit at the path the protocol
// fixes for that case.
constexpr const char* item_path = "/StatusNotifierItem";
// Used both to register the menu object and as the value of the item's Menu property, so a panel
// finds the menu wherever this constant puts it.
constexpr const char* menu_path = "/MenuBar";
// What publish() asks before it returns holds up the caller's start, so it waits this long at most.
constexpr int call_timeout_ms = 2000;
// A watcher that answers late still takes the item: an answer in the background waits as long as the
// watcher is on the bus (the bus answers for one that leaves).
constexpr int background_timeout_ms = G_MAXINT;

// GDBus checks incoming calls against this description before it runs a handler: an undeclared
// method or arguments of another signature do not reach on_item_call. The g_variant_get formats
// there and the value types returned by on_item_property have to match the types given here.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The signatures here are what on_menu_call unpacks and answers with, so a changed argument type
// needs the matching format string changed too. The menu is fixed once the item is built, and none
// of the signals declared here is sent by this code.
constexpr const char* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// A call on the bus that answers one value or nothing.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const GVariantType* answer) {
  // Blocks the calling thread. A floating args is consumed; the result is a reference the caller
  // must drop, or null on an error, a timeout or an answer that is not of the type asked for. The
  // reason for a failure is not kept. With a null answer type a reply without values still comes
  // back non-null, so null does mean failure.
  return g_dbus_connection_call_sync(bus, name, path, interface, method, args, answer, G_DBUS_CALL_FLAGS_NONE,
                                     call_timeout_ms, nullptr, nullptr);
}

// Asks the bus daemon rather than the watcher, so a watcher that hangs cannot delay this answer. A
// failed call counts as no watcher.
bool watcher_owned(GDBusConnection* bus) {
  GVariant* owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"));
  if (!owned) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  return has_owner;
}

// A watcher with no panel behind it takes the item and shows it nowhere; one that does not say is
// taken at its word. `answer` is the reply of the property's Get.
bool host_registered(GVariant* answer) {
  // Only a clear FALSE counts as no host. A failed Get, which arrives here as null, and a value
  // that is not a boolean both give true.
  if (!answer) return true;
  GVariant* value = nullptr;
  // Unpacking "v" gives a new reference, dropped below; the answer itself stays with the caller.
  g_variant_get(answer, "(v)", &value);
  bool registered = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
  g_variant_unref(value);
  return registered;
}

// The result is floating, so each call needs a fresh one: the D-Bus call that receives it takes it
// over.
GVariant* host_property_args() { return g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"); }

// The picture as the protocol carries it: 32-bit ARGB, most significant byte first.
GVariant* pixmaps(const Image& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Works on a copy of the same size, four bytes to a pixel, and moves alpha from last to first.
  // An orange pixel stored as 255, 128, 0, 200 goes out as 200, 255, 128, 0. Writing single bytes
  // gives the order on the wire whatever the byte order of the machine.
  std::vector<std::uint8_t> argb(icon.rgba.size());
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  // The array copies the bytes, so argb may go out of scope while the variant lives on. The "@"
  // takes over the floating array, and the list holds just this one size of the picture.
  g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_builder_end(&list);
}

// An empty array still needs its element type spelled out, since there is no child from which GLib
// could infer it.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Menu labels take "_" as the mark of a mnemonic; ours are plain text.
std::string menu_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Doubling makes the reader show one plain underscore: "save_as" goes out as "save__as".
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

// An empty list of names is a request for every property, and so is null, which GetProperty passes
// to get the full set.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  // The array is allocated but its strings still belong to names, so g_free on the array alone is
  // right; freeing the strings as well would corrupt the variant.
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** n = list; *n && !found; ++n) found = std::string_view(*n) == name;
  g_free(list);
  return found;
}

}  // namespace

// One tray icon, from its connection to its end. Each callback gets the object as a raw pointer,
// so the object must not move and the destructor has to detach every callback before the memory
// goes. The spec is not changed after construction, which lets the menu keep one revision.
class StatusNotifierItem {
 public:
  explicit StatusNotifierItem(StatusNotifierSpec spec) : spec_(std::move(spec)) {}
  ~StatusNotifierItem();

  bool publish();

 private:
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer self);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                 gpointer self);
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer self);

  // Ids run from 0, the menu itself, up to and including the number of items: with three items 0
  // to 3 are known, 4 and -1 are not. Everything that indexes spec_.menu with id - 1 relies on
  // this check and on id not being 0.
  bool known_entry(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= spec_.menu.size(); }
  GVariant* entry_properties(gint32 id, GVariant* names) const;
  GVariant* entry_layout(gint32 id, gint32 depth, GVariant* names) const;
  bool menu_event(gint32 id, const char* event);
  void register_with_watcher();
  void set_shown(bool shown);

 public:
  bool shown() const { return shown_; }

 private:
  // Holds the callbacks as well as the texts and the icon; each callback is tested before use, so
  // any of them may be left empty.
  StatusNotifierSpec spec_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  // GLib hands out ids above zero, so zero in these four fields means not set up and tells the
  // destructor what to skip.
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint watch_ = 0;
  guint host_signal_ = 0;
  GCancellable* calls_ = g_cancellable_new();  // cancelled when the item goes, before its answers come
  bool watcher_present_ = false;
  bool registered_ = false;  // with the watcher that is on the bus now
  // Last known answer to whether a panel shows the icon. publish() writes it directly, later
  // changes go through set_shown().
  bool shown_ = false;
  std::string name_;
};

bool status_notifier_shown(const StatusNotifierItem& item) { return item.shown(); }

void StatusNotifierDeleter::operator()(StatusNotifierItem* item) const { delete item; }

// Runs for a half-published item too, hence the tests on each part. Cancelling comes first, so
// that an answer still under way ends as cancelled and its callback leaves the dead object alone.
// The watch, the subscription and the objects carry the same raw pointer and are removed before
// the connection is closed.
StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(calls_);
  g_object_unref(calls_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (bus_) {
    if (host_signal_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
    if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
    // The answer to the click that ended the application is still to go out.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    // Closing the connection drops its names, which tells the watcher that the item has gone.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (item_info_) g_dbus_node_info_unref(item_info_);
  if (menu_info_) g_dbus_node_info_unref(menu_info_);
}

// Returns false as soon as a step fails and leaves what was built so far to the destructor. True
// means that the item is on the bus, not that it is visible: without a watcher it still returns
// true, and shown() tells the difference.
bool StatusNotifierItem::publish() {
  // Without an address GLib would try to start a bus of its own; there is then no panel to show us.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return false;
  // A connection of our own: the item ends with it, and nothing else of the process shares its fate.
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus_) return false;

  // The counter keeps names apart when one process has several items: for process 4711 the first
  // ends in "-4711-1" and the next in "-4711-2". Being atomic, it stays unique even if items are
  // published from different threads.
  static std::atomic<int> serial{0};
  name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  GVariant* owned = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
                         G_VARIANT_TYPE("(u)"));
  if (!owned) return false;
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  // The call can succeed and still not give us the name. Going on then would register with the
  // watcher a name that leads to somebody else's connection.
  if (reply != 1) return false;  // not the primary owner

  // Each description holds a single interface, which is why interfaces[0] is used below.
  item_info_ = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  menu_info_ = g_dbus_node_info_new_for_xml(menu_xml, nullptr);
  if (!item_info_ || !menu_info_) return false;
  static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_property, nullptr, {}};
  // Calls arrive in the main context of the thread that registers the objects.
  item_object_ = g_dbus_connection_register_object(bus_, item_path, item_info_->interfaces[0], &item_vtable, this,
                                                   nullptr, nullptr);
  menu_object_ = g_dbus_connection_register_object(bus_, menu_path, menu_info_->interfaces[0], &menu_vtable, this,
                                                   nullptr, nullptr);
  // Both objects have to be in place before the watcher hears of the item, since a panel may start
  // reading the properties and the menu straight after registration.
  if (!item_object_ || !menu_object_) return false;

  // A watcher on the bus now takes the item before this returns, so that the caller knows at once
  // whether to show an icon of another kind.
  if (watcher_owned(bus_)) {
    watcher_present_ = true;
    GVariant* registered = call(bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                                g_variant_new("(s)", name_.c_str()), nullptr);
    if (registered) {
      g_variant_unref(registered);
      registered_ = true;
      // Registration only says that the watcher knows the item; whether a panel stands behind the
      // watcher is a second question, put to its property.
      GVariant* host = call(bus_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                            host_property_args(), G_VARIANT_TYPE("(v)"));
      shown_ = host_registered(host);
      if (host) g_variant_unref(host);
    }
  }
  // At login the panel often starts after us, and a panel that restarts brings a new watcher: each
  // is told about the item when it appears.
  watch_ = g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                          on_watcher_vanished, this, nullptr);
  // Covers a watcher that runs before any panel does: the host property reads FALSE at first, and
  // this signal tells when a panel joins.
  host_signal_ = g_dbus_connection_signal_subscribe(bus_, watcher_name, watcher_name, "StatusNotifierHostRegistered",
                                                    watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    on_host_registered, this, nullptr);
  return true;
}

// Calls on_shown only on a real change, so repeated reports from the watcher stay silent. The
// field is set first, so a callback that asks shown() gets the new value. The result found in
// publish() does not pass through here; the caller reads that one with status_notifier_shown().
void StatusNotifierItem::set_shown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  if (spec_.on_shown) spec_.on_shown(shown);
}

// The background twin of the call in publish(), for a watcher that turns up later. It returns at
// once; on_registered takes the answer and then asks for the host, and on_host_answer settles what
// is shown.
void StatusNotifierItem::register_with_watcher() {
  g_dbus_connection_call(bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, background_timeout_ms,
                         calls_, on_registered, this);
}

void StatusNotifierItem::on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!answer) {
    // Cancelled means that the destructor has run, so self points to freed memory and must not be
    // touched. Any other error comes from a live item that the watcher did not take.
    bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!gone) static_cast<StatusNotifierItem*>(self)->set_shown(false);
    return;
  }
  g_variant_unref(answer);
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->registered_ = true;
  g_dbus_connection_call(item->bus_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                         host_property_args(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, background_timeout_ms,
                         item->calls_, on_host_answer, item);
}

void StatusNotifierItem::on_host_answer(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // As in on_registered, self is used only once cancellation is ruled out. Other errors leave
  // answer null, which host_registered() reads as a yes.
  if (error) {
    bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (gone) return;
  }
  auto* item = static_cast<StatusNotifierItem*>(self);
  // The watcher may have left while the question was under way, and on_watcher_vanished then
  // cleared registered_. Without this test a late answer would report an icon that no panel has.
  item->set_shown(item->registered_ && host_registered(answer));
  if (answer) g_variant_unref(answer);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // The name watch also reports a watcher that was there when the watch began. publish() has set
  // watcher_present_ for that one, so it is not asked a second time.
  if (!item->watcher_present_) item->register_with_watcher();
  item->watcher_present_ = true;
}

// Also runs when the watch starts and finds no watcher; set_shown(false) then changes nothing and
// calls nobody. Clearing both flags makes the next watcher count as a new one that has to be told.
void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcher_present_ = false;
  item->registered_ = false;
  item->set_shown(false);
}

void StatusNotifierItem::on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                            GVariant*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // A host can announce itself before the watcher has taken our item. The signal is then passed
  // over, and the question asked after registration finds the host.
  if (item->registered_) item->set_shown(true);
}

void StatusNotifierItem::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  auto& item = *static_cast<StatusNotifierItem*>(self);
  const std::string_view name(method);
  gint32 x = 0, y = 0;
  // The coordinates are read before the answer, because answering gives up the invocation that
  // owns args. Scroll and SecondaryActivate carry nothing that is used, and Scroll is answered
  // without any effect.
  if (name == "Activate" || name == "ContextMenu") g_variant_get(args, "(ii)", &x, &y);
  // Answer first: what the click does may end the application.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    // An item that is only a menu opens it on the plain click too. If it has no on_context_menu
    // the click does nothing; it does not fall back to on_activate.
    if (item.spec_.item_is_menu) {
      if (item.spec_.on_context_menu) item.spec_.on_context_menu(x, y);
    } else if (item.spec_.on_activate) {
      item.spec_.on_activate(MouseButton::Left);
    }
  } else if (name == "SecondaryActivate") {
    if (item.spec_.on_activate) item.spec_.on_activate(MouseButton::Middle);
  } else if (name == "ContextMenu") {
    if (item.spec_.on_context_menu) item.spec_.on_context_menu(x, y);
  }
}

// Returns a new value for each read, or null with the error set, which GDBus turns into an error
// reply. The icon is converted again each time the panel asks for it.
GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* property, GError** error, gpointer self) {
  const auto& spec = static_cast<StatusNotifierItem*>(self)->spec_;
  const std::string_view name(property);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(spec.id.c_str());
  if (name == "Title") return g_variant_new_string(spec.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps(spec.icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec.tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(spec.item_is_menu);
  if (name == "Menu") return g_variant_new_object_path(menu_path);
  // Needed for a property that is added to the XML but not above: GDBus expects the error to be
  // set whenever null is returned.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Entry 0 is the menu itself; entry n is the n-th item.
GVariant* StatusNotifierItem::entry_properties(gint32 id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display")) g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    // Needs an id that known_entry() has accepted. Ids start at 1 for items while the vector
    // starts at 0, so entry 1 is spec_.menu[0].
    const MenuItem& item = spec_.menu[static_cast<std::size_t>(id - 1)];
    if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(names, "label"))
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(item.text).c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

GVariant* StatusNotifierItem::entry_layout(gint32 id, gint32 depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the menu itself has children, so the recursion goes one level deep. Depth 0 asks for the
  // entry alone and -1 for everything: -1 is not 0, so the items are added, and the -2 they
  // receive has no effect on them.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 1; i <= spec_.menu.size(); ++i)
      g_variant_builder_add(&children, "v", entry_layout(static_cast<gint32>(i), depth - 1, names));
  }
  return g_variant_new("(i@a{sv}@av)", id, entry_properties(id, names), g_variant_builder_end(&children));
}

// Returns whether the entry exists, not whether something ran: other events such as "hovered", and
// clicks on entry 0, are accepted and ignored. The spec's callback gets the item's own id, not its
// position in the menu.
bool StatusNotifierItem::menu_event(gint32 id, const char* event) {
  if (!known_entry(id)) return false;
  if (id > 0 && std::string_view(event) == "clicked" && spec_.on_menu)
    spec_.on_menu(spec_.menu[static_cast<std::size_t>(id - 1)].id);
  return true;
}

void StatusNotifierItem::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  auto& item = *static_cast<StatusNotifierItem*>(self);
  const std::string_view name(method);
  auto unknown = [&](gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
  };
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(args, "(ii@as)", &parent, &depth, &names);
    if (item.known_entry(parent)) {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", 1u, item.entry_layout(parent, depth, names)));
    } else {
      unknown(parent);
    }
    g_variant_unref(names);
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(args, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    // An empty list of ids asks for all entries, the menu itself included. Otherwise unknown ids
    // are left out of the answer without an error, so the reply may be shorter than the request.
    if (count == 0) {
      for (std::size_t i = 0; i <= item.spec_.menu.size(); ++i)
        g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(i), item.entry_properties(static_cast<gint32>(i), names));
    }
    for (gsize i = 0; i < count; ++i) {
      if (item.known_entry(list[i]))
        g_variant_builder_add(&out, "(i@a{sv})", list[i], item.entry_properties(list[i], names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(args, "(i&s)", &id, &property);
    GVariant* value = nullptr;
    if (item.known_entry(id)) {
      // Builds all properties and picks one, so GetProperty cannot disagree with the layout. The
      // looked-up value has its own reference and outlives props, which is floating and therefore
      // sunk before it is released.
      GVariant* props = item.entry_properties(id, nullptr);
      value = g_variant_lookup_value(props, property, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (value) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s on menu entry %d", property, id);
    }
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    g_variant_get(args, "(i&svu)", &id, &event, &data, &timestamp);
    // The event's data is not used, but "v" gave a reference that has to be dropped before any of
    // the ways out.
    g_variant_unref(data);
    if (!item.known_entry(id)) {
      unknown(id);
      return;
    }
    // The event name points into args, which belong to the invocation that the answer gives up, so
    // a copy is kept for the action.
    std::string kept(event);
    // Answer first: the item's action may end the application.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    item.menu_event(id, kept.c_str());
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(args, "(a(isvu))", &events);
    // Clicks are gathered first and run after the reply, for the same reason as with a single
    // event. With two items, events for ids 1 and 9 answer with [9] and then run entry 1; an
    // unknown id does not hold back the others.
    std::vector<std::pair<gint32, std::string>> clicks;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // The loop form releases data by itself before each new round, so the body must not unref it.
    // The event text is borrowed, and emplace_back copies it into a string.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &timestamp)) {
      if (item.known_entry(id)) {
        clicks.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [entry, kind] : clicks) item.menu_event(entry, kind.c_str());
  } else if (name == "AboutToShow") {
    // FALSE says that the layout the panel already has is still good, which holds because the
    // entries do not change after publishing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

GVariant* StatusNotifierItem::on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* property, GError** error, gpointer) {
  const std::string_view name(property);
  // The version of the menu protocol, not of this menu; the layout's own revision is the 1 sent by
  // GetLayout.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// The handle owns the item before publish() runs, so a failure at any step destroys it and closes
// what was opened. The caller gets null and can turn to another kind of icon.
StatusNotifierHandle publish_status_notifier(StatusNotifierSpec spec) {
  StatusNotifierHandle item(new StatusNotifierItem(std::move(spec)));
  if (!item->publish()) return nullptr;
  return item;
}

}  // namespace pellix::desktop
