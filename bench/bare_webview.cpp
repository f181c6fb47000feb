// Reference for the program's start-up and idle cost: a bare WebKitGTK window that loads the same
// embedded page files over a custom scheme (with no bridge, so the page shows its preview), and
// prints the milliseconds from process start to the page's load.
//   pellix_bare_webview [--blank] [--hidden] [--timers N]
//     --blank     an empty page instead (what WebKit costs by itself)
//     --hidden    the window is never shown, as for a start at login
//     --timers N  the empty page sets N bare timers a second (what a wake-up of the page costs)
// The web view paints as the program's does: without GPU compositing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pellix/shell/assets.h"

namespace {

const auto started = std::chrono::steady_clock::now();

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto asset = pellix::shell::serve_asset(pellix::shell::embedded_assets(), webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(g_quark_from_static_string("bench"), 404, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), asset->content_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("loaded_ms %.1f\n", ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool blank = false, hidden = false;
  int timers = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--blank") blank = true;
    if (arg == "--hidden") hidden = true;
    if (arg == "--timers" && i + 1 < argc) timers = std::atoi(argv[++i]);
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "pellix", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "pellix");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 740);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (!hidden) gtk_widget_show(window);
  if (blank || timers > 0) {
    std::string page = "<!doctype html><html><body style=\"background:#0b0d10\">";
    if (timers > 0) page += "<script>setInterval(function () {}, " + std::to_string(1000 / timers) + ");</script>";
    page += "</body></html>";
    webkit_web_view_load_html(view, page.c_str(), "pellix://localhost/");
  } else {
    webkit_web_view_load_uri(view, "pellix://localhost/index.html");
  }
  gtk_main();
}
