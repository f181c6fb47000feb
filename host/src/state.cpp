/*
 * Builds the host's shared state from the config and the files kept beside it, and offers the
 * small accessors and task starters that other parts use. start_host loads everything into locals
 * first, then moves them into a new HostState whose parts have their own locks. Later, served_root
 * and wait_change_sender hand out shared pointers, so a caller can go on using a root or watcher
 * after it is replaced. request_scan and scan_wait_remaining work with library_scan_task to keep
 * scans from overlapping and to space them out.
 */
#include "pellix/host/state.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/drives.h"
#include "pellix/host/files.h"
#include "pellix/host/log.h"
#include "pellix/host/media/progress.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/runtime.h"
#include "pellix/host/settings.h"
#include "pellix/host/stars.h"
#include "pellix/host/vault_watch.h"

namespace pellix::host {

namespace fs = std::filesystem;

// Wall time, clamped at 0 for a clock set before 1970, serves for expiry; the steady clock serves
// for durations, since it does not jump when the time is changed.
Clocks Clocks::system() {
  return {[] {
            auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
            return std::max<std::int64_t>(0, s.count());
          },
          [] { return std::chrono::steady_clock::now(); }};
}

namespace {

fs::path folder_of(const fs::path& config_path) {
  auto parent = config_path.parent_path();
  // A bare file name such as "host.json" has an empty parent, which would not name a folder, so
  // the current one is used.
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// A parse error is only logged: the value that came with it is still returned, so a damaged index
// does not stop the host from starting.
media::Library load_library(const fs::path& path) {
  auto loaded = media::load_library_index(path, unix_millis());
  if (loaded.parse_error)
    logger("pellix_host::media::index")->warn("the library index did not parse ({}); rebuilding", loaded.parse_error->message());
  return std::move(loaded.value);
}

CollectionsState load_collections(const fs::path& path) { return {media::load_collections(path, unix_millis()), path}; }

media::Progress load_progress(const fs::path& path) {
  auto loaded = media::load_progress(path);
  if (loaded.parse_error)
    logger("pellix_host::media::progress")->warn("watch progress did not parse ({}); starting over", loaded.parse_error->message());
  return std::move(loaded.value);
}

// The converter's folder comes from the member config_path, since the parameter path has been
// moved from; config_path must therefore stay declared before converter. The shared runtime is
// touched only for an executor or pool the options leave out.
HostState::HostState(net::HostIdentity id, fs::path path, HostConfig settings, HostOptions options)
    : identity(std::move(id)),
      config_path(std::move(path)),
      converter(folder_of(config_path)),
      config("config lock", std::move(settings)),
      clocks(options.clocks ? std::move(*options.clocks) : Clocks::system()),
      executor(options.executor ? options.executor : Runtime::shared().executor()),
      blocking(options.blocking ? *options.blocking : Runtime::shared().blocking_pool()),
      scan_pass(std::move(options.scan_pass)) {
  *subtitles.lock() = media::new_subtitles_store();
}

// Fails only when the identity cannot be loaded or pruned devices cannot be saved. A missing vault
// or a watcher that does not start is logged, and the host comes up without it.
std::expected<HostRef, HostError> start_host(HostConfig config, fs::path config_path, HostOptions options) {
  auto log = logger(server_target);
  auto identity = load_identity(config);
  if (!identity) return std::unexpected(identity.error());

  // Copied out because pruning needs the time before the state exists. The same clocks go back
  // into the options below, so a caller's clock governs both.
  Clocks clocks = options.clocks ? *options.clocks : Clocks::system();
  Registry registry;
  registry.devices = config.devices;
  registry.require_pin = config.require_pin;
  // Works on the registry's copy; the count decides at the end whether the config must be saved.
  auto let_go = prune_devices(registry.devices, clocks.unix_now());

  std::shared_ptr<const VaultRoot> served;
  std::shared_ptr<WatchHandle> watcher;
  bool gone = false;
  if (config.vault_path) {
    auto checked = check_vault_path(*config.vault_path, config.vault_name);
    if (!checked) {
      log->warn("{} is not available ({}); waiting for it to come back", display_path(*config.vault_path), checked.error());
      // The configured path is kept and its stored data is still loaded below; only the served
      // root stays empty.
      gone = true;
    } else {
      // Set before the root is moved into a const object, after which it cannot change. The
      // withheld folder is derived from the one that holds the config file.
      checked->withheld = withheld_folder(folder_of(config_path));
      served = std::make_shared<const VaultRoot>(std::move(*checked));
      if (auto w = start_watcher(served->root, served->withheld))
        watcher = std::move(*w);
      else
        log->warn("changes will not be live: {}", w.error());
    }
  }

  auto data = folder_of(config_path);
  // A reference into config, so it must not be used after config is moved into the state.
  const auto& vault = config.vault_path;
  media::Library library;
  if (config.library_enabled && vault) library = load_library(media::library_index_path(data, *vault));
  CollectionsState collections;
  if (vault) collections = load_collections(media::collections_path(data, *vault));
  if (auto cleared = media::clear_legacy_progress(data); cleared > 0)
    log->info("cleared {} watch histories from before profiles", cleared);

  ProfileState profiles;
  profiles.profiles = config.profiles;
  profiles.tokens = config.profile_tokens;
  prune_profile_tokens(profiles.tokens, clocks.unix_now());

  PerVault<Stars> stars;
  PerVault<media::Progress> progress;
  media::PictureSizes sizes;
  // Without a vault these stores stay empty and have no file set.
  if (vault) {
    stars.file = stars_file(data, *vault);
    stars.store = load_stars(*stars.file);
    sizes = media::load_picture_sizes(media::resolutions_path(data, *vault));
    progress.file = media::progress_path(data, *vault);
    progress.store = load_progress(*progress.file);
  }
  // These copies are taken now because config is moved away when the state is made, and they are
  // needed after that.
  auto store_path = config.vault_path;
  bool convert_enabled = config.convert_enabled;
  auto at_once = config.convert_at_once;
  auto measured = config.convert_measured;

  options.clocks = std::move(clocks);
  auto state = std::make_shared<HostState>(std::move(*identity), std::move(config_path), std::move(config), std::move(options));
  // Nothing else holds the state yet, so the parts are filled without waiting on anyone.
  *state->registry.lock() = std::move(registry);
  state->served_root.unguarded() = std::move(served);
  state->change_sender.unguarded() = std::move(watcher);
  *state->state_root.lock() = std::move(store_path);
  *state->library.lock() = std::move(library);
  *state->collections.lock() = std::move(collections);
  *state->picture_sizes.lock() = std::move(sizes);
  *state->progress.lock() = std::move(progress);
  *state->profiles.lock() = std::move(profiles);
  *state->stars.lock() = std::move(stars);
  // Tells apart a vault that is configured but could not be opened from no vault at all, as both
  // leave the served root empty.
  state->vault_gone.store(gone);
  configure_converter(state->converter, convert_enabled, at_once, std::move(measured));

  // Comes last because save_config works on the finished state. When nothing was pruned, the
  // config file is not written here.
  if (let_go > 0) {
    log->info("let go of {} devices that never came back", let_go);
    if (auto saved = save_config(*state); !saved) return std::unexpected(saved.error());
  }
  return state;
}

fs::path data_dir(const HostState& state) { return folder_of(state.config_path); }

// In these accessors the lock is a temporary that lives until the return value has been copied, so
// the caller gets a snapshot and holds no lock.
std::optional<fs::path> vault_path(HostState& state) { return state.config.lock()->vault_path; }
std::string vault_name(HostState& state) { return state.config.lock()->vault_name; }
std::string host_name(HostState& state) { return state.config.lock()->host_name; }
bool library_enabled(HostState& state) { return state.config.lock()->library_enabled; }
Sections sections(HostState& state) { return state.config.lock()->sections; }
std::shared_ptr<const media::SubtitleIndex> subtitles_store(HostState& state) { return *state.subtitles.lock(); }

// The rest of the pause owed after the last scan: ten times as long as that scan took, at most 900
// seconds. A 20 second scan earns 200 seconds; if 50 have passed, 150 are left. With no finished
// scan on record the answer is zero.
std::chrono::nanoseconds scan_wait_remaining(HostState& state) {
  auto last = state.scan_clock.copy();
  if (!last) return std::chrono::nanoseconds::zero();
  constexpr std::chrono::nanoseconds longest = std::chrono::seconds(900);
  // Compared with a tenth of the limit first, so the multiplication cannot overflow: a scan of
  // more than 90 seconds gets the full 900.
  auto allowance = last->took > longest / 10 ? longest : last->took * 10;
  auto elapsed = state.monotonic_now() - last->ended;
  auto left = allowance - elapsed;
  return left > std::chrono::nanoseconds::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                 : std::chrono::nanoseconds::zero();
}

void request_scan(const HostRef& state) {
  // The exchange lets just one caller start the task. Requests made while it runs share a single
  // flag, so five of them lead to one more scan, not five.
  if (state->scanning.exchange(true)) {
    state->scan_again.store(true);
    return;
  }
  spawn(state->executor, media::library_scan_task(state));
}

void start_scanning(const HostRef& state) {
  request_scan(state);
  spawn(state->executor, media::arrivals_task(state));
}

void spawn_vault_watch(const HostRef& state) { spawn(state->executor, vault_watch(state)); }

void spawn_conversion_measurement(const HostRef& state) { spawn(state->executor, measure_conversion_task(state)); }

// Gives nothing when no vault is served. The read slot is held until the view is complete, so the
// root cannot be swapped through the write side while the path and generation are read.
asio::awaitable<std::optional<ServedRootView>> served_root(HostState& state) {
  auto slot = co_await state.served_root.read();
  if (!*slot) co_return std::nullopt;
  ServedRootView view;
  view.root = *slot;
  {
    auto store = state.state_root.lock();
    // Falls back to the root's own path when no vault path has been stored.
    view.store_path = store->value_or(view.root->root);
  }
  view.generation = state.generation->load();
  co_return view;
}

asio::awaitable<std::shared_ptr<WatchHandle>> wait_change_sender(HostState& state) {
  auto slot = co_await state.change_sender.read();
  co_return *slot;
}

// With no watcher in place the change is dropped. The handle is a shared copy, so it outlives a
// replacement made during the call.
asio::awaitable<void> publish_change(HostState& state, Change change) {
  if (auto watcher = co_await wait_change_sender(state)) notify_change(*watcher, std::move(change));
}

}  // namespace pellix::host
