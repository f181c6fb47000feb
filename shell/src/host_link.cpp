#include "pellix/shell/host_link.h"

#include <fmt/format.h>

#include <chrono>

#include "pellix/host/autostart.h"
#include "pellix/host/convert.h"
#include "pellix/host/drives.h"
#include "pellix/host/library.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/profiles.h"
#include "pellix/host/runtime.h"
#include "pellix/host/server.h"
#include "pellix/host/settings.h"
#include "pellix/host/setters.h"
#include "pellix/json/writer.h"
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

struct VaultView {
  std::string path;
  std::string name;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  bool available = false;
};

void write_sections(json::Writer& w, const host::Sections& s) {
  w.begin_object();
  w.key("movies");
  w.boolean(s.movies);
  w.key("series");
  w.boolean(s.series);
  w.key("videos");
  w.boolean(s.videos);
  w.key("music");
  w.boolean(s.music);
  w.key("photos");
  w.boolean(s.photos);
  w.end_object();
}

void write_library(json::Writer& w, const host::LibraryStatus& l) {
  w.begin_object();
  w.key("enabled");
  w.boolean(l.enabled);
  w.key("scanning");
  w.boolean(l.scanning);
  w.key("films");
  w.unsigned_integer(l.films);
  w.key("series");
  w.unsigned_integer(l.series);
  w.key("uncertain");
  w.unsigned_integer(l.uncertain);
  w.key("withArt");
  w.unsigned_integer(l.withArt);
  w.key("posters");
  w.boolean(l.posters);
  w.key("hasKey");
  w.boolean(l.hasKey);
  w.key("scannedAt");
  w.signed_integer(l.scannedAt);
  w.key("videos");
  w.unsigned_integer(l.videos);
  w.key("music");
  w.unsigned_integer(l.music);
  w.key("photos");
  w.unsigned_integer(l.photos);
  w.end_object();
}

void write_profiles(json::Writer& w, const std::vector<host::ProfileSummary>& profiles) {
  w.begin_array();
  for (const auto& p : profiles) {
    w.element();
    w.begin_object();
    w.key("id");
    w.string(p.id);
    w.key("name");
    w.string(p.name);
    w.key("color");
    w.unsigned_integer(p.color);
    w.key("hasPin");
    w.boolean(p.hasPin);
    w.key("createdAt");
    w.signed_integer(p.createdAt);
    w.key("lastUsed");
    w.signed_integer(p.lastUsed);
    w.key("devices");
    w.begin_array();
    for (const auto& d : p.devices) {
      w.element();
      w.begin_object();
      w.key("name");
      w.string(d.name);
      w.key("remembered");
      w.boolean(d.remembered);
      w.key("lastUsed");
      w.signed_integer(d.lastUsed);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

void write_conversion(json::Writer& w, const host::ConversionStatus& c) {
  w.begin_object();
  w.key("enabled");
  w.boolean(c.enabled);
  w.key("available");
  w.boolean(c.available);
  w.key("detected");
  w.boolean(c.detected);
  w.key("measured");
  if (c.measured) {
    w.begin_object();
    w.key("by");
    w.string(c.measured->by);
    w.key("atOnce");
    w.unsigned_integer(c.measured->atOnce);
    w.key("speed");
    w.number(c.measured->speed.value());
    w.key("at");
    w.signed_integer(c.measured->at);
    w.key("settings");
    w.unsigned_integer(c.measured->settings);
    w.end_object();
  } else {
    w.null();
  }
  w.key("measuring");
  w.boolean(c.measuring);
  w.key("byHand");
  if (c.byHand) {
    w.unsigned_integer(*c.byHand);
  } else {
    w.null();
  }
  w.key("limit");
  w.unsigned_integer(c.limit);
  w.key("active");
  w.begin_array();
  for (const auto& a : c.active) {
    w.element();
    w.begin_object();
    w.key("device");
    w.string(a.device);
    w.key("file");
    w.string(a.file);
    w.key("since");
    w.signed_integer(static_cast<std::int64_t>(a.since));
    w.end_object();
  }
  w.end_array();
  w.end_object();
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

  std::optional<VaultView> vault;
  auto served = co_await host::served_root(s);
  if (served && served->root) {
    std::shared_ptr<const host::VaultRoot> root = served->root;
    // Named: the coroutine rule in host/src/runtime.h.
    auto job = [root] {
      auto [free, total] = host::disk_space(root->root.string());
      return VaultView{host::display_path(root->root), root->name, free, total, host::is_directory(root->root)};
    };
    try {
      vault = co_await host::run_blocking(s.blocking, std::move(job));
    } catch (const std::exception&) {
      vault.reset();  // the job failed: no vault shown
    }
  } else {
    auto config = s.config.lock();
    if (config->vault_path) vault = VaultView{host::display_path(*config->vault_path), config->vault_name, 0, 0, false};
  }
  std::string host_name;
  std::uint16_t port = 0;
  bool require_pin = true;
  host::Sections sections;
  {
    auto config = s.config.lock();
    host_name = config->host_name;
    port = config->port;
    require_pin = config->require_pin;
    sections = config->sections;
  }
  auto profiles = host::profile_summaries(s);
  std::uint64_t device_count = s.registry.lock()->devices.size();
  auto library = host::library_status(s);
  auto addresses = net::local_addresses();
  const std::string& host_id = s.identity.fingerprint;
  bool start_with_windows = host::autostart_enabled();
  auto conversion = host::conversion_status(s);
  auto problem = app->problem->copy();

  json::Writer w;
  w.begin_object();
  w.key("hostId");
  w.string(host_id);
  w.key("hostName");
  w.string(host_name);
  w.key("port");
  w.unsigned_integer(port);
  w.key("requirePin");
  w.boolean(require_pin);
  w.key("startWithWindows");
  w.boolean(start_with_windows);
  w.key("vault");
  if (vault) {
    w.begin_object();
    w.key("path");
    w.string(vault->path);
    w.key("name");
    w.string(vault->name);
    w.key("free");
    w.unsigned_integer(vault->free);
    w.key("total");
    w.unsigned_integer(vault->total);
    w.key("available");
    w.boolean(vault->available);
    w.end_object();
  } else {
    w.null();
  }
  w.key("addresses");
  w.begin_array();
  for (const auto& a : addresses) {
    w.element();
    w.string(a);
  }
  w.end_array();
  w.key("deviceCount");
  w.unsigned_integer(device_count);
  w.key("library");
  write_library(w, library);
  w.key("profiles");
  write_profiles(w, profiles);
  w.key("sections");
  write_sections(w, sections);
  w.key("serving");
  w.boolean(serving);
  w.key("problem");
  if (problem) {
    w.string(*problem);
  } else {
    w.null();
  }
  w.key("conversion");
  write_conversion(w, conversion);
  w.end_object();

  auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::seconds(2)) {
    spdlog::warn("the status took {}", format_duration(took));
  } else {
    spdlog::debug("status in {}", format_duration(took));
  }
  co_return w.take();
}

}  // namespace pellix::shell
