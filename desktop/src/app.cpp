/*
 * Builds the application from a Builder's settings, runs it on one GTK main loop and takes it down
 * again. Builder::run fills a shared Core, registers the origin's scheme, creates the windows,
 * calls the setup hook and then blocks in the loop until a posted exit quits it. The pages get
 * their content through on_scheme_request, and on_decide_policy judges where they may navigate.
 * Work from other threads enters through AppHandle::post, which refuses it once the core is no
 * longer alive. Window, App and AppHandle are thin views over the Core and its windows, so
 * pointers to windows hold only until run clears them.
 */
#include "pellix/desktop/app.h"

#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <cstdio>

#include "pellix/desktop/core.h"

namespace pellix::desktop {

namespace {

constexpr double memory_poll_seconds = 300;

// GLib callbacks carry a single untyped pointer, so the function is boxed on the heap. The idle
// source owns the box and frees it through drop_task, whether or not the task ever ran.
struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer data) {
  // G_SOURCE_REMOVE below makes this a one-shot; G_SOURCE_CONTINUE would run the same task again
  // on each turn of the loop.
  static_cast<Task*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // No randomness: the bridge then relies on the origin check alone.
    return {};
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // The high half of the byte comes first, so 0xAF becomes "af". The text is twice as long as
    // the input: 32 bytes give 64 digits.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Asks the window-event handler about a close; the window goes only when nobody prevents it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // The handler gets this event by reference and vetoes by setting close_prevented. With no
  // handler the flag stays false and the close goes ahead.
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  if (impl->core->window_event) impl->core->window_event(impl->facade, event);
  return event.close_prevented ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  WindowEvent event{WindowEvent::Kind::Focused};
  if (impl->core->window_event) impl->core->window_event(impl->facade, event);
  // FALSE lets GTK go on with its own focus handling; TRUE would end the signal here.
  return FALSE;
}

// Both conditions must hold before anything is launched: links are enabled and the address matches
// the scope. The launch result is dropped on purpose with the cast, so the page hears nothing of a
// failure.
void open_link(Core& core, const std::string& uri) {
  if (!core.opener.open_links || !url_in_scope(uri, core.opener.url_scope)) return;
  if (core.opener.launch) (void)core.opener.launch(uri);
}

// The colon is part of each prefix, so "httpx:" does not pass as "http:". Addresses of other
// schemes, file: among them, are not handed on by a click.
bool is_link_scheme(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.starts_with(scheme)) return true;
  }
  return false;
}

// Keeps the web view on our origin: other addresses are never loaded in it; links meant for a
// new tab (or clicked with Ctrl or Shift) go to the system's programs within the opener's scope.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  Core& core = *impl->core;
  // FALSE leaves response decisions to WebKit's default. It must come before the cast below,
  // because a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // The address can be null, which would be undefined behaviour for std::string, so null becomes
  // an empty string; that matches neither the origin nor a link scheme and is ignored.
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool user = webkit_navigation_action_is_user_gesture(action);
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  // A plain click on a target that asks for a new window and a Ctrl or Shift click on an ordinary
  // link are treated alike. Such a click is not loaded in the view even when it points at our own
  // origin.
  bool new_tab = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                 (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !new_tab && is_own_origin(core, uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Button 0 means no mouse button, as with a key press, and 1 is the left one; a middle click (2)
  // is therefore ignored. Requiring a link click or a user gesture keeps a script from opening
  // programs by itself.
  if ((link || user) && new_tab && webkit_navigation_action_get_mouse_button(action) <= 1 && is_link_scheme(uri)) {
    open_link(core, uri);
  }
  // Whatever was not accepted above ends here, including links just handed to the system, so the
  // view stays on its current page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning no web view refuses the new window, so the application's windows are just those that
// make_window builds.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's own alert and confirm boxes are not shown.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The web context may outlive the application that registered the scheme.
  std::shared_ptr<Core> core = static_cast<std::weak_ptr<Core>*>(data)->lock();
  if (!core) {
    GError* error = g_error_new_literal(g_quark_from_static_string("pellix-asset"), 410, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* raw = webkit_uri_scheme_request_get_uri(request);
  // G_URI_FLAGS_ENCODED keeps the percent signs in the path, so "/a%20b" reaches the asset handler
  // unchanged, and decoding is left to that handler. An address that does not parse gives null and
  // ends as "not found".
  GUri* uri = g_uri_parse(raw ? raw : "", G_URI_FLAGS_ENCODED, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  // Starts as a failure, so a foreign host or a missing asset handler falls through to the same
  // 404 as an unknown path.
  std::expected<Asset, std::string> asset = std::unexpected(std::string("not found"));
  if (host == "localhost" && core->config.assets) asset = core->config.assets(path);
  if (!asset) {
    GError* error = g_error_new_literal(g_quark_from_static_string("pellix-asset"), 404, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit reads the stream after this function has returned, so the body needs a life of its own.
  // It is moved to the heap, GBytes points into it without copying, and the string is deleted when
  // the last reference to the bytes goes.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset->status), nullptr);
  if (!asset->content_type.empty()) webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!asset->content_type.empty()) soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", core->origin.c_str());
  // Appended rather than replaced, so a name that occurs several times keeps all its values. An
  // asset that names a header set above adds a second value to it.
  for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These release only our own references; the response holds the stream, and the stream holds the
  // bytes, for as long as WebKit needs them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// An undecorated window has no frame for the window manager to take hold of, so the page's outer
// edge resizes it, as a frame's would; the size hints still set its limits.
constexpr int resize_edge = 6;     // pixels along each side
constexpr int resize_corner = 16;  // pixels from a corner that take both sides

// Works in root coordinates made relative to the window, so it does not matter which child widget
// got the event. In an 800 by 600 window, (3, 300) is the west edge, (3, 10) the north-west corner
// since 10 < 16, and (10, 10) nothing, being 6 or more pixels from every side. Answers nothing for
// a window that has a frame, cannot be resized, or is maximized or fullscreen.
std::optional<GdkWindowEdge> resize_edge_at(Window::Impl& impl, double x_root, double y_root) {
  if (impl.config.decorations || !impl.config.resizable) return std::nullopt;
  GdkWindow* window = gtk_widget_get_window(impl.window);
  if (!window || (gdk_window_get_state(window) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
    return std::nullopt;
  }
  int left = 0, top = 0;
  gdk_window_get_origin(window, &left, &top);
  const double x = x_root - left;
  const double y = y_root - top;
  const int width = gtk_widget_get_allocated_width(impl.window);
  const int height = gtk_widget_get_allocated_height(impl.window);
  const bool near_left = x < resize_edge, near_right = x >= width - resize_edge;
  const bool near_top = y < resize_edge, near_bottom = y >= height - resize_edge;
  if (!near_left && !near_right && !near_top && !near_bottom) return std::nullopt;
  const bool west = x < resize_corner, east = x >= width - resize_corner;
  const bool north = y < resize_corner, south = y >= height - resize_corner;
  // Corners are tested before sides: a point such as (12, 2) is near the top only, yet takes the
  // corner because it lies within 16 pixels of the left as well. Tested the other way round, it
  // would resize the top alone.
  if ((near_top || near_left) && north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((near_top || near_right) && north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((near_bottom || near_left) && south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((near_bottom || near_right) && south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (near_top) return GDK_WINDOW_EDGE_NORTH;
  if (near_bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (near_left) return GDK_WINDOW_EDGE_WEST;
  // The early return above guarantees that at least one side is near, so only the right one is
  // left here.
  return GDK_WINDOW_EDGE_EAST;
}

const char* resize_cursor(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

// Runs before the web view's own handling: on the edge the page never sees the pointer.
gboolean on_edge_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  auto edge = resize_edge_at(*impl, event->x_root, event->y_root);
  GdkWindow* target = gtk_widget_get_window(view);
  if (edge && target) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(view), resize_cursor(*edge));
    gdk_window_set_cursor(target, cursor);
    // The window keeps its own reference to the cursor. The name lookup can give null when the
    // theme lacks that cursor, hence the check.
    if (cursor) g_object_unref(cursor);
    impl->edge_cursor = true;
    return TRUE;
  }
  // Reset once, when the pointer leaves the edge. Doing it on every motion would keep wiping out
  // the cursors the web view sets for links and text.
  if (impl->edge_cursor && target) {
    gdk_window_set_cursor(target, nullptr);
    impl->edge_cursor = false;
  }
  return FALSE;
}

gboolean on_edge_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // GDK reports a double click as extra events of other types on top of the plain presses, so only
  // plain presses count and one click starts one drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto edge = resize_edge_at(*impl, event->x_root, event->y_root);
  if (!edge) return FALSE;
  // From here the window manager runs the resize. It needs root coordinates and the time of the
  // press to tie the drag to the button being held.
  gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), *edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// Answers a window that is loading its page but not yet shown. The signal handlers keep the raw
// Impl pointer, so the Impl must stay at its heap address until run has disconnected them; moving
// the unique_ptr does not change that address.
std::unique_ptr<Window::Impl> make_window(Core& core, const WindowConfig& config) {
  auto impl = std::make_unique<Window::Impl>();
  impl->core = &core;
  impl->config = config;
  impl->want_visible = config.visible;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
  // Either minimum alone is enough to set the hint. With both at 0 no minimum is set and GTK
  // decides.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (core.config.default_icon) {
    if (GdkPixbuf* icon = pixbuf_from(*core.config.default_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }
  // The window's own ground shows the page's colour before the page paints.
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", config.background.r,
                config.background.g, config.background.b, config.background.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Composited, every frame of an animation goes through GL, which without a GPU is the processor
  // drawing the whole window on every core; the page is small enough to paint directly.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context and the content manager can be given to a web view only at construction, hence
  // g_object_new with properties instead of a setter later.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager",
                                            manager, "settings", settings, nullptr));
  g_object_unref(settings);
  impl->view = view;
  GdkRGBA ground{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
                 config.background.a / 255.0};
  webkit_web_view_set_background_color(view, &ground);
  // Must come before the load at the end, so that the bridge is in place when the first page's
  // scripts run.
  install_bridge(*impl, manager);
  // The reference from webkit_user_content_manager_new is kept here and released at the end of
  // run, so the manager can still be used there to unregister its handler.
  impl->manager = manager;

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), impl.get());
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), impl.get());
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_edge_motion), impl.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_edge_press), impl.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), impl.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), impl.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Shows the view inside its window only; the top-level window stays hidden until Window::show or
  // run shows it.
  gtk_widget_show(GTK_WIDGET(view));

  std::string url = config.url;
  // Text without "://" is taken as a path on our origin. One leading slash is removed, so
  // "index.html" and "/index.html" give the same address, with no double slash.
  if (url.find("://") == std::string::npos) url = core.origin + "/" + (url.starts_with('/') ? url.substr(1) : url);
  webkit_web_view_load_uri(view, url.c_str());
  return impl;
}

}  // namespace

// Expects exactly four bytes a pixel with no padding between rows: 16 by 16 needs 1024 bytes. Any
// other size or an empty picture gives null, which callers must check. The caller owns the result.
GdkPixbuf* pixbuf_from(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the Image staying alive.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

bool is_own_origin(const Core& core, std::string_view uri) {
  return uri.starts_with(core.origin) &&
         (uri.size() == core.origin.size() || uri[core.origin.size()] == '/' || uri[core.origin.size()] == '?' ||
          uri[core.origin.size()] == '#');
}

bool url_in_scope(std::string_view url, const std::vector<std::string>& scope) {
  for (std::string_view pattern : scope) {
    if (pattern.ends_with("/*")) {
      std::string_view base = pattern.substr(0, pattern.size() - 1);  // keeps the "/"
      if (url.starts_with(base)) return true;
    } else if (url == pattern || (url.size() == pattern.size() + 1 && url.starts_with(pattern) && url.back() == '/')) {
      return true;
    }
  }
  return false;
}

// ---- AppHandle

bool AppHandle::post(std::function<void()> task) const {
  if (!core_ || !core_->alive.load()) return false;
  // The idle source goes to the default main context, the one the loop in run uses. Normal
  // priority puts it level with ordinary events instead of waiting for an idle moment. True means
  // queued, not done.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, drop_task);
  return true;
}

// Usable from any thread, as the quit itself happens in a posted task. Captures the core weakly,
// so a task still queued does not keep a finished application alive.
void AppHandle::exit(int code) const {
  if (!core_) return;
  std::weak_ptr<Core> weak = core_;
  post([weak, code] {
    if (auto core = weak.lock()) {
      // Stored before the quit, because run reads it as soon as the loop returns. The loop pointer
      // is null once run has cleaned up.
      core->exit_code = code;
      if (core->loop) g_main_loop_quit(core->loop);
    }
  });
}

void AppHandle::emit(std::string event, std::string payload_json) const {
  if (!core_) return;
  std::weak_ptr<Core> weak = core_;
  post([weak, event = std::move(event), payload = std::move(payload_json)] {
    auto core = weak.lock();
    if (!core) return;
    // Event names are ours; still, quote them as a JSON string.
    std::string name = "\"";
    // Quotes and backslashes get a backslash, so a"b becomes a\"b. Control characters are left
    // out, since a raw line break would end the script's string early.
    for (char c : event) {
      if (c == '"' || c == '\\') name.push_back('\\');
      if (static_cast<unsigned char>(c) >= 0x20) name.push_back(c);
    }
    name.push_back('"');
    // The payload goes into the script as it is, so it must already be valid JSON text. The test
    // of __PELLIX__ makes the call do nothing on a page where the bridge does not exist.
    std::string script = "window.__PELLIX__&&window.__PELLIX__.__emit(" + name + "," + payload + ")";
    for (auto& window : core->windows) {
      // A window with nothing loaded has an empty address and is skipped too. The page must be on
      // our origin at this moment, not when emit was called.
      if (!is_own_origin(*core, window->facade.url())) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

namespace {

std::expected<void, std::string> open_on_main(Core& core, const std::filesystem::path& path) {
  GError* error = nullptr;
  // Needs an absolute path and fails on a relative one. It escapes what an address cannot hold, so
  // a space becomes %20.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "the path cannot be written as an address";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  std::string address = uri;
  g_free(uri);
  if (!core.opener.launch) return std::unexpected(std::string("there is no program to open it with"));
  return core.opener.launch(address);
}

// The answer of a posted opening; a task dropped by a loop that has ended still answers.
struct OpenWait {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<void, std::string>> result;

  void give(std::expected<void, std::string> r) {
    std::lock_guard lock(mutex);
    // The first answer wins. This lets the OpenTask destructor call give every time without
    // overwriting a real result.
    if (!result) result = std::move(r);
    cv.notify_all();
  }
};

// Ties an answer to the life of the posted closure: when its last owner lets go, the destructor
// reports failure, which counts only if nothing was given before. Copying is disabled so that no
// second copy can report too early.
struct OpenTask {
  explicit OpenTask(std::shared_ptr<OpenWait> w) : wait(std::move(w)) {}
  OpenTask(const OpenTask&) = delete;
  OpenTask& operator=(const OpenTask&) = delete;
  std::shared_ptr<OpenWait> wait;
  ~OpenTask() { wait->give(std::unexpected(std::string("the application has ended"))); }
};

}  // namespace

std::expected<void, std::string> AppHandle::open_path(const std::filesystem::path& path) const {
  if (!core_ || !core_->alive.load()) return std::unexpected(std::string("the application is not running"));
  // The thread running the loop owns the default context. It must do the work directly, as waiting
  // here would block the very loop that has to run the task.
  if (g_main_context_is_owner(g_main_context_default())) return open_on_main(*core_, path);
  auto wait = std::make_shared<OpenWait>();
  // Shared rather than held by value, because std::function needs a closure that can be copied and
  // OpenTask cannot be.
  auto task = std::make_shared<OpenTask>(wait);
  std::weak_ptr<Core> weak = core_;
  bool posted = post([weak, task, path] {
    auto core = weak.lock();
    // Nothing is given here; freeing the closure afterwards runs the destructor, which answers for
    // it.
    if (!core) return;
    task->wait->give(open_on_main(*core, path));
  });
  // Leaves the closure as the only owner. If this thread kept its share, the destructor could not
  // run while it waits, and a closure destroyed unrun would never wake it.
  task.reset();
  if (!posted) return std::unexpected(std::string("the application has ended"));
  std::unique_lock lock(wait->mutex);
  // The predicate covers an answer that arrived before the wait began, as well as spurious
  // wake-ups.
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  if (!core_) return false;
  std::lock_guard lock(core_->state_mutex);
  // emplace leaves an existing entry alone, so a second value for the same type is refused with
  // false and the first stays.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  // The shared pointer is copied while the lock is held, so the caller's value stays alive
  // whatever happens to the registry later.
  return it == core_->states.end() ? nullptr : it->second;
}

// With duplicate labels the first window created is the one found. The pointer belongs to the core
// and is valid only until run clears its windows.
Window* AppHandle::window(std::string_view label) const {
  if (!core_) return nullptr;
  for (auto& window : core_->windows) {
    if (window->config.label == label) return &window->facade;
  }
  return nullptr;
}

bool AppHandle::tray_shown() const {
  if (!core_) return false;
  for (auto& tray : core_->trays) {
    // The qualification is needed: inside this method the plain name would find the member
    // function, which takes no tray.
    if (desktop::tray_shown(*tray)) return true;
  }
  return false;
}

// ---- Window

const std::string& Window::label() const { return impl_->config.label; }

bool Window::show() {
  // Calls made in the setup hook count too: want_visible tells run whether to show the window, and
  // shown tells it that this has been done already.
  impl_->want_visible = true;
  gtk_widget_show(impl_->window);
  impl_->shown = true;
  return true;
}

bool Window::hide() {
  impl_->want_visible = false;
  gtk_widget_hide(impl_->window);
  return true;
}

bool Window::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return true;
}

bool Window::set_focus() {
  // Presenting does more than raise the window: GTK also shows it if it is hidden and restores it
  // if it is minimized.
  gtk_window_present(GTK_WINDOW(impl_->window));
  return true;
}

bool Window::minimize() {
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  return true;
}

bool Window::toggle_maximize() {
  // Maximizing is a request to the window manager, so is_maximized follows only when the new state
  // has been reported back.
  if (is_maximized()) {
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(impl_->window));
  }
  return true;
}

bool Window::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE; }

bool Window::is_visible() const { return gtk_widget_get_visible(impl_->window) != FALSE; }

bool Window::close() {
  // Sends the same request as the frame's close button, so on_delete gets its say. True means the
  // close was asked for, not that the window has gone.
  gtk_window_close(GTK_WINDOW(impl_->window));
  return true;
}

bool Window::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (!seat) return false;
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  gint x = 0;
  gint y = 0;
  // There is no event at hand to take a position from, so the pointer is asked for its root
  // coordinates. The drag below assumes that the left button (1) is held.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, GDK_CURRENT_TIME);
  return true;
}

std::string Window::url() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

// Works only while the Core is owned by a shared_ptr, as it is in run.
AppHandle Window::app() const { return AppHandle(impl_->core->shared_from_this()); }

// ---- App

AppHandle App::handle() const { return AppHandle(core_); }

Window* App::window(std::string_view label) {
  for (auto& window : core_->windows) {
    if (window->config.label == label) return &window->facade;
  }
  return nullptr;
}

const std::optional<Image>& App::default_icon() const { return core_->config.default_icon; }

std::optional<std::filesystem::path> App::resource_dir() const {
  std::error_code error;
  // The link names the running program itself, so the answer does not depend on the working
  // directory. A program at /opt/x/prog gives /opt/x.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::expected<void, DesktopError> App::add_tray(TrayConfig config) {
  auto tray = make_tray(*core_, std::move(config));
  // On failure nothing is stored and the error goes to the caller; the trays already added stay as
  // they were.
  if (!tray) return std::unexpected(tray.error());
  core_->trays.push_back(std::move(*tray));
  return {};
}

bool App::activate_tray_item(std::string_view tray, std::string_view item_id) {
  for (auto& t : core_->trays) {
    // The first tray with this id decides the answer, even if it answers false; later ones with
    // the same id are not tried.
    if (tray_id(*t) == tray) return tray_activate(*t, item_id);
  }
  return false;
}

bool App::deliver_tray_event(std::string_view tray, const TrayEvent& event) {
  for (auto& t : core_->trays) {
    if (tray_id(*t) == tray) return tray_deliver(*t, event);
  }
  return false;
}

// ---- Builder

Builder& Builder::dialog(DialogService service) {
  dialog_ = std::move(service);
  return *this;
}
Builder& Builder::opener(OpenerService service) {
  opener_ = std::move(service);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::on_ready(std::function<void(App&)> hook) {
  ready_ = std::move(hook);
  return *this;
}

std::expected<int, DesktopError> Builder::run(AppConfig config) {
  // Unlike gtk_init, which ends the process when there is no display, this form reports the
  // failure so that it can be returned.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(DesktopError{DesktopError::Kind::Display, "the display could not be opened"});
  }
  // These names belong to the process, and GLib warns when the application name is set twice, so a
  // later run keeps the first ones.
  static bool named = false;
  if (!named) {
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    named = true;
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  auto core = std::make_shared<Core>();
  core->config = std::move(config);
  // The services and handlers are moved out of the builder, so they must be set again before it is
  // run another time.
  core->dialog = std::move(dialog_);
  core->opener = std::move(opener_);
  default_services(core->dialog, core->opener);
  core->window_event = std::move(window_event_);
  core->invoke = std::move(invoke_);
  core->origin = core->config.scheme + "://localhost";
  core->secret = random_hex(32);
  core->loop = g_main_loop_new(nullptr, FALSE);
  // Set before the setup hook, so that tasks posted from it are accepted; they wait in the queue
  // until the loop runs.
  core->alive = true;

  // A web process measures its own memory every poll interval (30 s unless told) by reading all of
  // /proc/self/smaps, which for WebKit's large reservations costs some 40 ms of a core each time, the
  // greater part of what the program spends while nothing happens. Its page is small and its limits are
  // WebKit's own, so once every five minutes does.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, memory_poll_seconds);
  static bool network_told = false;
  if (!network_told) {
    // For the network process; it takes them only before it has started.
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    network_told = true;
  }
  core->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // Must come before any window loads a page of this scheme. The weak pointer lives on the heap
  // because the context keeps it, and WebKit calls the deleter when it lets the registration go.
  webkit_web_context_register_uri_scheme(core->context, core->config.scheme.c_str(), on_scheme_request,
                                         new std::weak_ptr<Core>(core),
                                         [](gpointer p) { delete static_cast<std::weak_ptr<Core>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, core->config.scheme.c_str());

  // Created before the setup hook so that it can find them by label, and still hidden so that it
  // can decide whether they appear.
  for (const auto& window : core->config.windows) core->windows.push_back(make_window(*core, window));

  App app(core);
  std::expected<int, DesktopError> result = 0;
  if (setup_) {
    auto done = setup_(app);
    if (!done) {
      result = std::unexpected(
          DesktopError{DesktopError::Kind::Setup, "error encountered during setup hook: " + done.error()});
    }
  }
  // Asks whether there is a value, not whether it is nonzero: the initial 0 passes, and only a
  // failed setup skips the loop and goes straight to the cleanup.
  if (result) {
    for (auto& window : core->windows) {
      // A window the hook has already shown is left alone, and one it has hidden stays hidden. A
      // window configured as invisible appears here only if something asked for it.
      if (window->want_visible && !window->shown) {
        gtk_widget_show(window->window);
        window->shown = true;
        if (window->config.focus) gtk_window_present(GTK_WINDOW(window->window));
      }
    }
    if (ready_) {
      // Moved out so that the hook runs only once, and posted so that it runs inside the loop,
      // where it can call exit.
      auto ready = std::move(ready_);
      AppHandle(core).post([ready, core] {
        App app(core);
        ready(app);
      });
    }
    g_main_loop_run(core->loop);
    result = core->exit_code.load();
  }
  // Cleared first, so that other threads' posts are refused while the trays and windows are taken
  // down.
  core->alive = false;
  core->trays.clear();
  // Messages and events that WebKit still delivers must not reach the windows about to go.
  for (auto& window : core->windows) {
    g_signal_handlers_disconnect_by_data(window->manager, window.get());
    webkit_user_content_manager_unregister_script_message_handler(window->manager, "pellix");
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    gtk_widget_destroy(window->window);
    // Gives back the reference kept by make_window, after the last use of the manager above.
    g_object_unref(window->manager);
  }
  // Only now may the Impl objects go: the signal handlers held raw pointers to them until the loop
  // above disconnected them.
  core->windows.clear();
  g_object_unref(core->context);
  core->context = nullptr;
  g_main_loop_unref(core->loop);
  // Handles may still hold the core after run returns; the null lets a late exit task see that
  // there is no loop to quit.
  core->loop = nullptr;
  return result;
}

}  // namespace pellix::desktop
