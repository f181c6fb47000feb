#include "pellix/shell/host_link.h"

#include <fmt/format.h>

#include <chrono>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/autostart.h"
#include "pellix/host/core/drives.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/setters.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/media/library.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/server/server.h"
#include "pellix/host/server/start.h"
#include "pellix/host/server/ui.h"
#include "pellix/net/discovery.h"
#include "pellix/net/text.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/logging.h"

namespace pellix::shell {

namespace {

namespace fs = std::filesystem;

// A file counts as present when there is an entry at its path.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

std::expected<host::HostRef, std::string> load_and_start_host(const fs::path& config_file,
                                                              const std::optional<fs::path>& resource_dir,
                                                              std::uint16_t* port) {
  std::string host_name = host::default_host_name();
  auto config = host::load_config(config_file, host_name);
  if (!config) return std::unexpected(config.error().text());
  spdlog::info("opening the vault vault={} library={} devices={}",
               config->vault_path ? "Some(" + net::debug_quoted(config->vault_path->string()) + ")" : std::string("None"),
               config->library_enabled, config->devices.size());
  if (port) *port = config->port;
  if (resource_dir) {
    fs::path mpv = *resource_dir / "lib" / "libmpv.so.2";
    if (present(mpv)) host::media::set_mpv_path(mpv);
  }
  auto state = host::start_host(std::move(*config), config_file);
  if (!state) return std::unexpected(state.error().text());
  if (resource_dir) {
    fs::path ffmpeg = *resource_dir / "lib" / "ffmpeg";
    if (present(ffmpeg)) host::set_ffmpeg_hint((*state)->converter, ffmpeg);
  }
  return *state;
}

void start_sharing(AppState& app, std::uint16_t port) {
  auto problem = app.problem;
  host::spawn(host::Runtime::shared().executor(),
              host::start_sharing(app.host, app.serving, [problem](std::string text) { *problem->lock() = std::move(text); },
                                  port));
}

asio::awaitable<std::string> status_snapshot_json(std::shared_ptr<AppState> app) {
  auto start = std::chrono::steady_clock::now();
  bool serving = app->serving->load();
  host::HostState& s = *app->host;

  std::optional<host::VaultView> vault;
  if (auto root = co_await host::served_vault(s)) {
    // Named: the coroutine rule in host/core/src/runtime.h.
    auto job = [root] {
      auto [free, total] = host::disk_space(root->root.string());
      return host::VaultView{host::display_path(root->root), root->name, free, total, host::is_directory(root->root)};
    };
    // A job that failed shows no vault.
    if (auto looked = co_await host::run_job(s.blocking, std::move(job))) vault = std::move(*looked);
  } else {
    auto config = s.config.lock();
    if (config->vault_path) vault = host::VaultView{host::display_path(*config->vault_path), config->vault_name, 0, 0, false};
  }
  host::HostStatus status;
  {
    auto config = s.config.lock();
    status.hostName = config->host_name;
    status.port = config->port;
    status.requirePin = config->require_pin;
    status.sections = config->sections;
  }
  status.profiles = host::profile_summaries(s);
  status.deviceCount = s.devices.registry.lock()->devices.size();
  status.library = host::library_status(s);
  status.addresses = net::local_addresses();
  status.hostId = s.identity.fingerprint;
  status.startWithWindows = host::autostart_enabled();
  status.conversion = host::conversion_status(s);
  status.problem = app->problem->copy();
  status.vault = std::move(vault);
  status.serving = serving;
  std::string text = host::write_host_status(status);

  auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::seconds(2)) {
    spdlog::warn("the status took {}", format_duration(took));
  } else {
    spdlog::debug("status in {}", format_duration(took));
  }
  co_return text;
}

}  // namespace pellix::shell
