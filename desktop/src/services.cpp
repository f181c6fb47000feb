// The default dialog and opener services: GTK's native folder chooser and GIO's default handlers.
#include "pellix/desktop/core.h"

namespace pellix::desktop {

namespace {

struct PickState {
  GtkFileChooserNative* chooser;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<PickState*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  auto done = std::move(state->done);
  g_object_unref(state->chooser);
  delete state;
  done(std::move(chosen));
}

void pick_folder(Window* parent, const FolderPick& pick,
                 std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkWindow* owner = parent ? GTK_WINDOW(parent->impl()->window) : nullptr;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      pick.title.empty() ? nullptr : pick.title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  // Left to itself the chooser opens on an empty "Recent" view where a typed path goes nowhere.
  std::error_code ec;
  std::filesystem::path start = pick.start;
  if (start.empty() || !std::filesystem::is_directory(start, ec)) start = g_get_home_dir();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* state = new PickState{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// GIO starts the default handler itself (no shell), so the address cannot change what is run.
std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  std::string text = error ? error->message : "the system could not open it";
  if (error) g_error_free(error);
  if (!ok) return std::unexpected(std::move(text));
  return {};
}

}  // namespace

void default_services(DialogService& dialog, OpenerService& opener) {
  if (!dialog.pick_folder) dialog.pick_folder = pick_folder;
  if (!opener.launch) opener.launch = launch_default;
}

}  // namespace pellix::desktop
