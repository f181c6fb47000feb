// The desktop application layer: one GTK main loop, windows that show a WebKit web view of the
// application's own origin, the command bridge between page and program, the tray and the dialogs.
//
// Threads: App and Window live on the main thread only. AppHandle and Reply may be used from any
// thread; their work is posted to the main loop.
//
// The page side of the bridge is the global object `window.__PELLIX__`, put into every page of the
// application's origin before its scripts run:
//   invoke(command, args) -> Promise     calls a command; args is a plain object (or bytes)
//   listen(event, handler) -> Promise<() => void>   hears events sent with AppHandle::emit
//   unlisten(event, handler)
// Built-in operations are invoked by name as "plugin:<family>|<operation>" (see bridge.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace pellix::desktop {

struct DesktopError {
  enum class Kind { Display, Setup, Tray, Asset, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// A picture in 8-bit RGBA, rows from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // relative to the application's origin
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  Rgba background;
};

// One answer of the application's origin.
struct Asset {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 200;
};

// Given the request's path (still percent-encoded), answers its asset, or an error text (404).
using AssetHandler = std::function<std::expected<Asset, std::string>(std::string_view path)>;

class AppHandle;

// One page call of a command. It settles exactly once: the first resolve or reject wins, and a
// call whose last Reply is dropped unsettled is rejected, so no page call waits forever.
class Reply {
 public:
  // Both take JSON text: the value the page's promise resolves or rejects with.
  void resolve(std::string json) const;
  void reject(std::string json) const;
  bool settled() const;

  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  std::string args;             // JSON text of the argument object ("{}" when none was given)
  bool bytes_payload = false;   // the page sent raw bytes instead of an object
};

// Answers false for a name it does not know; the bridge then rejects with "Command {} not found".
using CommandHandler = std::function<bool(const AppHandle&, const CommandCall&, Reply)>;

class Window;

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Resized };
  Kind kind = Kind::Resized;
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

struct MenuItem {
  std::string id;
  std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id;
  std::optional<Image> icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(AppHandle, const std::string& item_id)> on_menu;
  std::function<void(AppHandle, const TrayEvent&)> on_event;
};

// Hands addresses to the system's default programs. Tests replace `launch`.
struct OpenerService {
  // Address patterns the page may open: an exact address, or one ending in "/*" for anything below it.
  std::vector<std::string> url_scope;
  // Left clicks on web, mail and telephone links that would open a new tab (or with Ctrl or Shift
  // held) go to the system instead of the web view, within the same scope.
  bool open_links = true;
  // Answers nothing, or the system's text for why the address could not be handed over.
  std::function<std::expected<void, std::string>(const std::string& uri)> launch;  // default: GIO's default handler
};

// What the page asks of a folder picker: its title, and the folder it opens in (empty: the home folder).
struct FolderPick {
  std::string title;
  std::filesystem::path start;
};

struct DialogService {
  // Answers the chosen folder, or nothing when cancelled. Default: GTK's native file chooser.
  std::function<void(Window*, const FolderPick&, std::function<void(std::optional<std::filesystem::path>)>)>
      pick_folder;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string scheme = "app";  // the application's origin is <scheme>://localhost
  std::vector<WindowConfig> windows;
  std::optional<Image> default_icon;
  AssetHandler assets;
};

class App;

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// The application's shared core; opaque.
struct Core;

// A copyable handle for any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Runs the task on the main loop; false when the loop has gone (the task is then dropped).
  bool post(std::function<void()> task) const;
  // Ends the main loop; App::run then answers the code.
  void exit(int code) const;
  // Sends an event with a JSON payload to every page.
  void emit(std::string event, std::string payload_json) const;
  // Shows a folder (or file) in the system's default program through the opener, as a file://
  // address. From any thread but the main one it waits until the main loop has handed it over.
  std::expected<void, std::string> open_path(const std::filesystem::path& path) const;

  // The state registry: one value per type. manage keeps the first value registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  bool valid() const { return core_ != nullptr; }

  // The window with this label; main thread only.
  Window* window(std::string_view label) const;
  // Whether a panel shows one of the application's tray icons now; main thread only.
  bool tray_shown() const;

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

// A window of the application. Main thread only.
class Window {
 public:
  const std::string& label() const;
  bool show();
  bool hide();
  bool unminimize();
  bool set_focus();
  bool minimize();
  bool toggle_maximize();
  bool is_maximized() const;
  bool is_visible() const;
  bool close();  // asks to close: the window-event handler may prevent it
  bool start_dragging();
  std::string url() const;
  AppHandle app() const;

  struct Impl;
  explicit Window(Impl* impl) : impl_(impl) {}
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

// The running application, handed to the setup hook. Main thread only.
class App {
 public:
  AppHandle handle() const;
  Window* window(std::string_view label);
  const std::optional<Image>& default_icon() const;
  // The folder of the application's own resources: the folder of the program file.
  std::optional<std::filesystem::path> resource_dir() const;
  std::expected<void, DesktopError> add_tray(TrayConfig config);
  // Clicks a tray menu item as the user would (for automation and tests).
  bool activate_tray_item(std::string_view tray_id, std::string_view item_id);
  // Delivers a tray event as the platform would.
  bool deliver_tray_event(std::string_view tray_id, const TrayEvent& event);

  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder& dialog(DialogService service);
  Builder& opener(OpenerService service);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  // Runs after setup, on the main loop, once per process (tests use it to drive the program).
  Builder& on_ready(std::function<void(App&)> hook);

  // Opens the display, creates the windows, runs setup and then the main loop until exit is asked;
  // answers the exit code. Setup's error ends it before the loop runs (Kind::Setup).
  std::expected<int, DesktopError> run(AppConfig config);

 private:
  DialogService dialog_;
  OpenerService opener_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler invoke_;
  std::function<void(App&)> ready_;
};

// Whether an address falls inside one of the scope's patterns.
bool url_in_scope(std::string_view url, const std::vector<std::string>& scope);

}  // namespace pellix::desktop
