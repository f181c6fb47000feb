/*
 * Brings the host up from its settings file and then serves the desktop shell with snapshots as
 * JSON text and with setting changes. Loading yields the HostRef that sharing, the status and the
 * setters work on. The snapshots copy what they need under short locks into plain view records and
 * turn those into JSON; looking at drives goes to a blocking pool and is awaited. A setter that
 * fails returns its error at once, so a scan or a change notice follows only a setting that was
 * accepted. Transfer rates live in a record the caller owns, which two functions here move on
 * under its lock.
 */
#include "pellix/host/server/host.h"

#include <spdlog/spdlog.h>

#include "pellix/host/core/profiles.h"
#include "pellix/host/core/setters.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/text.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/library.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/server/server.h"
#include "pellix/host/server/start.h"
#include "pellix/host/vault/vault.h"
#include "pellix/host/vault/watch.h"
#include "pellix/net/discovery.h"
#include "pellix/net/text.h"

namespace pellix::host::dashboard {

namespace {

namespace fs = std::filesystem;

// A file counts as present when there is an entry at its path.
bool present(const fs::path& path) {
  // The link itself is looked at, not its target, so a dangling link still counts as present. A
  // path that cannot be examined, for instance for lack of permission, counts as absent.
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

void start_process_libraries() { media::start_imaging(); }

std::expected<HostRef, std::string> load_and_start_host(const fs::path& config_file,
                                                        const std::optional<fs::path>& resource_dir,
                                                        std::uint16_t* port) {
  std::string host_name = default_host_name();
  auto config = load_config(config_file, host_name);
  if (!config) return std::unexpected(config.error().text());
  spdlog::info("opening the vault vault={} library={} devices={}",
               config->vault_path ? "Some(" + net::debug_quoted(config->vault_path->string()) + ")" : std::string("None"),
               config->library_enabled, config->devices.size());
  // Read before the config is moved into start_host, and filled in even when starting then fails.
  // A null port means the caller does not want it.
  if (port) *port = config->port;
  if (resource_dir) {
    fs::path mpv = *resource_dir / "lib" / "libmpv.so.2";
    if (present(mpv)) media::set_mpv_path(mpv);
  }
  auto state = start_host(std::move(*config), config_file);
  if (!state) return std::unexpected(state.error().text());
  // The hint is kept on the converter of the started host, so this has to follow start_host,
  // unlike the mpv path above, which belongs to no host.
  if (resource_dir) {
    fs::path ffmpeg = *resource_dir / "lib" / "ffmpeg";
    if (present(ffmpeg)) set_ffmpeg_hint((*state)->converter, ffmpeg);
  }
  return *state;
}

void start_sharing(HostRef host, std::shared_ptr<std::atomic<bool>> serving, std::function<void(std::string)> problem,
                   std::uint16_t port) {
  // The qualifier matters: within this namespace the plain name would find this very function, not
  // the coroutine that is to be spawned.
  spawn(Runtime::shared().executor(), host::start_sharing(std::move(host), std::move(serving), std::move(problem), port));
}

// The host comes by value so that the coroutine's frame holds its own reference while suspended;
// `s` relies on it after every await.
asio::awaitable<std::string> status_json(HostRef host, bool serving, std::optional<std::string> problem) {
  HostState& s = *host;
  std::optional<VaultView> vault;
  if (auto root = co_await vault_served(s)) {
    // Stays 0 unless a watcher exists and watches this same root, so a count belonging to another
    // folder is not shown. It is read before `root` is moved into the job.
    std::uint64_t unwatched = 0;
    if (auto watcher = co_await wait_change_sender(s); watcher && watches(*watcher, *root))
      unwatched = watcher->progress().unwatched.load();
    // Named: the coroutine rule in host/core/src/runtime.h.
    auto job = [root = std::move(*root), unwatched] {
      // From the folder that passed the check, as devices' Space is: a mount point left behind by an
      // unplugged drive is not the vault, and its system disk's figures are not the vault's.
      auto space = root.space();
      // Unknown space becomes 0 and 0, and the has_value() flag in the view tells that from a full
      // drive, which has 0 free but a known total.
      auto [free, total] = space ? *space : std::pair<std::uint64_t, std::uint64_t>{0, 0};
      return VaultView{display_path(shown_path(root, "")), root.name(), free, total, space.has_value(), unwatched};
    };
    // A job that failed shows no vault.
    if (auto looked = co_await run_job(s.blocking, std::move(job))) vault = std::move(*looked);
  } else {
    // A vault that is configured but not served is still shown by path and name, with zero figures
    // marked as unknown. With no path configured, the status has no vault.
    auto config = s.config.lock();
    if (config->vault_path) vault = VaultView{display_path(*config->vault_path), config->vault_name, 0, 0, false};
  }
  HostStatus status;
  {
    // The block ends the config lock before the calls below, which gather from other parts of the
    // host.
    auto config = s.config.lock();
    status.hostName = config->host_name;
    status.port = config->port;
    status.requirePin = config->require_pin;
    status.sections = config->sections;
  }
  status.profiles = profile_summaries(s);
  status.deviceCount = s.devices.registry.lock()->devices.size();
  status.library = library_status(s);
  status.addresses = net::local_addresses();
  status.hostId = s.identity.fingerprint;
  status.startWithWindows = autostart_enabled();
  status.conversion = conversion_status(s);
  status.problem = std::move(problem);
  status.vault = std::move(vault);
  status.serving = serving;
  co_return write_host_status(status);
}

std::string device_views_json(HostState& host, Guarded<TransferRates>& rates_cell) {
  // Copies, so connection tasks that count bytes are never held up by the dashboard.
  TrafficMap counters = traffic_snapshot(host);
  std::vector<Device> listed = devices(host);

  std::vector<DeviceView> views;
  views.reserve(listed.size());
  {
    // The lock covers the loop as well, since `rates` is a reference obtained from the guarded
    // record.
    auto rates_record = rates_cell.lock();
    const Rates& rates = transfer_rates_update(*rates_record, host.monotonic_now(), counters);
    for (const auto& d : listed) {
      // A device without counters keeps zeros and shows as not connected; one without a measured
      // rate shows 0.0 both ways.
      TrafficCounters c;
      if (auto it = counters.find(d.token_hash); it != counters.end()) c = it->second;
      std::pair<double, double> r{0.0, 0.0};
      if (auto it = rates.find(d.token_hash); it != rates.end()) r = it->second;
      views.push_back({d.token_hash, d.name, d.paired_at, d.last_seen, d.writable, c.connections > 0, c.connections,
                       c.sent, c.received, r.first, r.second});
    }
  }
  return write_device_views(views);
}

// Checks twice: first cheaply, to avoid copying the counters when nothing is due, then again once
// they are copied. With a `quiet` of 5 s, a last poll 3 s ago answers false and one exactly 5 s
// ago is measured.
bool measure_rates_when_unasked(HostState& host, Guarded<TransferRates>& rates_cell, std::chrono::nanoseconds quiet) {
  {
    auto record = rates_cell.lock();
    if (!record->last_poll || host.monotonic_now() - *record->last_poll < quiet) return false;
  }
  // As in device_views_json: the counters are copied before the rates lock is taken.
  TrafficMap counters = traffic_snapshot(host);
  auto record = rates_cell.lock();
  // Read under the lock, so the time is not older than a poll another call has just recorded.
  MonotonicTime now = host.monotonic_now();
  // A devices call may have measured in between.
  if (!record->last_poll || now - *record->last_poll < quiet) return false;
  transfer_rates_update(*record, now, counters);
  return true;
}

std::string pairing_views_json(HostState& host) {
  // One reading of the clock serves the whole list, so the seconds left are all counted from the
  // same moment.
  MonotonicTime now = host.monotonic_now();
  auto pending = pending_pairings(host);
  std::vector<PairingView> views;
  views.reserve(pending.size());
  for (const auto& p : pending) {
    views.push_back({p.id, p.device_name, p.pin, static_cast<std::uint64_t>(seconds_left(p, now))});
  }
  return write_pairing_views(views);
}

asio::awaitable<std::expected<void, HostError>> set_library_enabled(HostRef host, bool enabled) {
  if (auto done = host::set_library_enabled(*host, enabled); !done) co_return done;
  if (enabled) {
    request_scan(host);
  } else {
    // Switching off starts no scan, so the devices are told here.
    co_await publish_change(*host, Change::library_changed());
  }
  co_return std::expected<void, HostError>{};
}

std::expected<void, HostError> set_posters(HostRef host, bool enabled) {
  if (auto done = host::set_posters(*host, enabled); !done) return done;
  // Every scan ends with the artwork run, which fetches posters only while they are on.
  if (enabled) request_scan(host);
  return {};
}

std::expected<void, HostError> set_tmdb_key(HostRef host, std::string_view key) {
  if (auto done = host::set_tmdb_key(*host, key); !done) return done;
  // The artwork run at the end of this scan reads the new key.
  request_scan(host);
  return {};
}

// An awaitable starts only when awaited, so `sections` must live until then; it is read before the
// first suspension.
asio::awaitable<std::expected<void, HostError>> set_sections(HostRef host, const Sections& sections) {
  if (auto done = host::set_sections(*host, sections); !done) co_return done;
  co_await publish_change(*host, Change::library_changed());
  co_return std::expected<void, HostError>{};
}

void rescan_library(HostRef host) { request_scan(host); }

std::string drive_views_json(const std::vector<DriveInfo>& drives) {
  std::vector<DriveView> views;
  views.reserve(drives.size());
  for (const auto& d : drives) {
    // The last field says whether the size is known: a total of 0 gives false.
    views.push_back({d.root, drive_name(d), std::string(text::trim(d.label)), d.kind, d.free, d.total, d.total != 0});
  }
  return write_drive_views(views);
}

asio::awaitable<std::string> drives_json() {
  std::vector<DriveInfo> drives;
  // With no host passed in, the job runs on the shared runtime's pool, so drives can be listed
  // before a host exists.
  auto job = [] { return list_drives(); };
  // A job that did not finish gives no drives.
  if (auto listed = co_await run_job(Runtime::shared().blocking_pool(), std::move(job))) drives = std::move(*listed);
  co_return drive_views_json(drives);
}

}  // namespace pellix::host::dashboard
