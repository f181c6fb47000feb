#include "pellix/shell/setup.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "pellix/host/server/host.h"
#include "pellix/shell/app_config.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/ending.h"
#include "pellix/shell/host_link.h"
#include "pellix/shell/logging.h"
#include "pellix/shell/single_copy.h"
#include "pellix/shell/tray.h"
#include "pellix/shell/watchdog.h"

namespace pellix::shell {

namespace {

std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void set_command_line(int argc, char** argv) {
  arguments().assign(argv, argv + argc);
}

bool started_at_login() { return host::started_at_login(arguments()); }

bool asked_to_quit() {
  const auto& args = arguments();
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--quit") != args.end();
}

std::expected<void, std::string> setup(desktop::App& app) {
  spawn_watchdog(app.handle());
  // Before host start, whose file work runs here: a start that hangs can still be ended.
  end_on_signals(app.handle());
  answer_later_starts(app.handle());

  std::filesystem::path config_file = host::config_path();
  spdlog::info("reading {}", config_file.string());
  std::uint16_t port = 0;
  auto host = load_and_start_host(config_file, app.resource_dir(), &port);
  if (!host) return std::unexpected(host.error());
  spdlog::info("vault open");

  auto state = std::make_shared<AppState>();
  state->host = std::move(*host);
  app.handle().manage(state);
  // Should one be registered already, the registry keeps it.
  auto registered = app.handle().state<AppState>();
  start_sharing(*registered, port);
  // The page stops asking while its window is hidden; the rates it finds on its return are current.
  keep_rates_measured(registered);

  spdlog::info("building the tray icon");
  auto tray = build_tray(app);
  if (!tray) return std::unexpected(tray.error());
  spdlog::info("tray icon built");

  if (started_at_login()) {
    if (auto* window = app.window(main_window)) window->hide();
    spdlog::info("started at login, so the window stays hidden");
    // Where no tray shows an icon, this line is the one place that says how to reach the copy.
    spdlog::info("starting Pellix Host again shows the window; its menu entry's \"Quit and stop sharing\" ends it");
  }
  spdlog::info("ready");
  return {};
}

}  // namespace pellix::shell
