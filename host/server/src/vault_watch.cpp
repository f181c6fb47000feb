#include "pellix/host/server/vault_watch.h"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/progress.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/stars.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/text.h"
#include "pellix/host/core/vault_drive.h"
#include "pellix/host/media/scan.h"
#include "pellix/host/media/subs.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/host/vault/watch.h"
#include "pellix/platform/drives.h"
#include "pellix/platform/files.h"

namespace pellix::host {

namespace fs = std::filesystem;

std::string vault_display_name(std::string_view path, std::string_view name) {
  auto trimmed = text::trim(name);
  if (!trimmed.empty()) return std::string(trimmed);
  std::size_t end = path.find_last_not_of("\\/");
  return end == std::string_view::npos ? std::string() : std::string(path.substr(0, end + 1));
}

asio::awaitable<std::expected<void, HostError>> choose_vault(std::shared_ptr<HostState> state, std::string path_text,
                                                             std::string name) {
  fs::path path(path_text);
  if (!host::is_directory(path)) {
    co_return std::unexpected(HostError::not_found_sentence(
        fmt::format("{} is not there any more. Plug it back in, or pick another drive.", path_text)));
  }
  std::string display = vault_display_name(path_text, name);
  auto checked = check_vault_path(path, display, state->files);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The settings name the new vault only once "host.json" does: a failed save leaves them naming
  // the vault that is still served, so later saves keep filing each store under its own vault.
  auto change = [&](HostConfig& config) {
    config.vault_path = path;
    config.vault_name = display;
  };
  auto saved = save_config_with(*state, change);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_await reload_vault(state, std::move(*checked));
  co_return std::expected<void, HostError>{};
}

asio::awaitable<void> vault_watch(std::shared_ptr<HostState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(vault_watch_interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_await vault_watch_cycle(*state);
  }
}

asio::awaitable<void> vault_watch_cycle(HostState& state) {
  std::optional<fs::path> path;
  std::string name;
  {
    auto config = state.config.lock();
    path = config->vault_path;
    name = config->vault_name;
  }
  if (!path) co_return;

  std::optional<EntryIdentity> serving;
  bool serving_drive = false;
  std::optional<platform::FileSystemIdentity> serving_identity;
  std::optional<EntryIdentity> left_behind;
  bool gone_drive = false;
  std::optional<platform::FileSystemIdentity> gone_identity;
  {
    auto slot = co_await state.vault.served.read();
    if (!slot) co_return;  // called off: the cycle changes nothing
    const auto& served = **slot;
    if (served && served->path == *path) {
      serving = served->identity;
      serving_drive = served->own_mount;
      serving_identity = served->drive;
    }
    left_behind = state.vault.left_behind;
    gone_drive = state.vault.gone_drive;
    gone_identity = state.vault.gone_drive_identity;
  }
  // The folder the path names now, whether it is a mount of its own and, when that matters, which
  // drive; any error while looking counts as absent.
  struct Looked {
    std::optional<EntryIdentity> now;
    bool own_mount = false;
    std::optional<platform::FileSystemIdentity> drive;
  };
  auto folder = *path;
  const bool ask_drive = (serving && serving_identity) || (gone_drive && gone_identity);
  auto look = [folder, ask_drive, files = state.files] {
    // Through the host's seam, as every job's look at the vault.
    auto seen = look_at_folder(folder, *files, ask_drive);
    return Looked{seen.identity, seen.own_mount, std::move(seen.drive)};
  };
  const Looked looked = co_await run_blocking(state.blocking, std::move(look));
  const auto& now = looked.now;
  auto that_drive = [&](const platform::FileSystemIdentity& drive) {
    return looked.own_mount && looked.drive && platform::same_drive(*looked.drive, drive);
  };
  // Another folder under the served one's name is the served one gone, and so is another drive
  // mounted there in its place, even on the device number it had.
  bool present = now && (!serving || (*now == *serving && (!serving_identity || that_drive(*serving_identity))));
  bool gone = state.vault.gone.load();
  auto log = logger(server_target);

  if (!present && !gone) {
    {
      auto slot = co_await state.vault.served.write();
      if (!slot) co_return;
      log->warn("{} has gone; waiting for it to come back", display_path(*path));
      state.vault.gone.exchange(true);
      (*slot)->reset();
      state.vault.generation->fetch_add(1);
      // A drive of its own unmounted shows the folder it was mounted on, which is not the vault back.
      state.vault.left_behind = now && serving && !looked.own_mount && now->device != serving->device ? now : std::nullopt;
      state.vault.gone_drive = serving && serving_drive;
      state.vault.gone_drive_identity = state.vault.gone_drive ? serving_identity : std::nullopt;
    }
    co_await media::wait_notified(state, nullptr);
    co_return;
  }
  if (present && gone) {
    if (left_behind && *now == *left_behind) co_return;
    // A folder where a drive was mounted is the system's drive, whatever made it, and another drive
    // mounted there is someone else's.
    if (gone_drive && !looked.own_mount) co_return;
    if (gone_drive && gone_identity && !that_drive(*gone_identity)) co_return;
    auto checked = check_vault_path(*path, name, state.files);
    if (!checked) {
      log->debug("{} is not readable yet: {}", display_path(*path), checked.error());
      co_return;
    }
    if (gone_drive && !is_gone_drive(*checked, gone_identity)) co_return;
    log->info("{} is back", display_path(*path));
    // The state is shared; the reload needs its own reference for the scan it requests.
    co_await reload_vault(state.shared_from_this(), std::move(*checked));
  }
}

bool is_gone_drive(const VaultRoot& checked, const std::optional<platform::FileSystemIdentity>& gone) {
  if (!checked.own_mount) return false;
  return !gone || (checked.drive && platform::same_drive(*checked.drive, *gone));
}

void keep_vault_drive(const fs::path& data, const VaultRoot& served) {
  std::optional<VaultDrive> record;
  if (served.own_mount) {
    record = VaultDrive{served.path, std::nullopt};
    if (served.drive) record->drive = stored_drive(*served.drive);
  }
  const auto file = vault_drive_path(data);
  if (auto kept = load_vault_drive(file); kept && *kept == record) return;
  if (auto saved = save_vault_drive(file, record); !saved)
    logger(server_target)->warn("could not keep which drive {} is: {}", display_path(served.path), saved.error());
}

VaultStores load_vault_stores(const fs::path& data, const std::optional<fs::path>& vault, bool library_enabled,
                              const ProfileMakers& makers) {
  VaultStores stores;
  if (!vault) return stores;
  // The two whose damage is worth a line in the log: the library index and the watch progress.
  if (library_enabled) {
    auto index = load_library_index(library_index_path(data, *vault), unix_millis());
    if (index.parse_error)
      logger("pellix_host::media::index")->warn("the library index did not parse ({}); rebuilding", index.parse_error->message());
    stores.library = std::move(index.value);
  }
  auto collections_file = collections_path(data, *vault);
  stores.collections = {load_collections(collections_file, unix_millis()), collections_file};
  stores.progress.file = progress_path(data, *vault);
  auto progress = load_progress(*stores.progress.file, makers);
  if (progress.parse_error)
    logger("pellix_host::media::progress")->warn("watch progress did not parse ({}); starting over", progress.parse_error->message());
  // A store from before its bound was as it is now: told once, since the cut store is saved at once.
  if (progress.let_go > 0)
    logger("pellix_host::media::progress")->info("let go of {} watch positions past the store's bound", progress.let_go);
  stores.progress_cut = progress.let_go > 0;
  stores.progress.store = std::move(progress.value);
  stores.stars.file = stars_file(data, *vault);
  std::size_t stars_let_go = 0;
  stores.stars.store = load_stars(*stores.stars.file, makers, &stars_let_go);
  if (stars_let_go > 0) logger(server_target)->info("let go of {} stars past the store's bound", stars_let_go);
  stores.stars_cut = stars_let_go > 0;
  stores.picture_sizes = load_picture_sizes(resolutions_path(data, *vault));
  return stores;
}

void install_vault_stores(HostState& state, VaultStores stores) {
  *state.library.index.lock() = std::move(stores.library);
  *state.profiles.progress.lock() = std::move(stores.progress);
  *state.library.collections.lock() = std::move(stores.collections);
  *state.library.picture_sizes.lock() = std::move(stores.picture_sizes);
  *state.profiles.stars.lock() = std::move(stores.stars);
  *state.library.subtitles.lock() = media::new_subtitles_store();
  if (stores.progress_cut) save_progress(state);
  if (stores.stars_cut) save_stars(state);
}

asio::awaitable<void> reload_vault(std::shared_ptr<HostState> state, VaultRoot checked) {
  // The vault watch and a vault choice may both reload at once; one at a time, so every part ends up
  // belonging to the same (the later) vault.
  auto serial = co_await state->vault.reload_lock.write();
  // Called off: nothing is reloaded.
  if (!serial) co_return;
  // A watch that found the old vault back after the settings named another has nothing to serve.
  if (vault_path(*state) != checked.path) co_return;

  checked.withheld = withheld_folder(data_dir(*state));
  std::shared_ptr<const VaultRoot> root;
  {
    auto slot = co_await state->vault.served.write();
    if (!slot) co_return;
    checked.generation = state->vault.generation->fetch_add(1) + 1;
    root = std::make_shared<const VaultRoot>(std::move(checked));
    **slot = root;
  }
  state->vault.gone.exchange(false);

  std::shared_ptr<WatchHandle> watcher;
  if (auto w = start_watcher(Vault(root)))
    watcher = std::move(*w);
  else
    logger(server_target)->warn("changes will not be live: {}", w.error());
  const bool notified = co_await media::wait_notified(*state, std::move(watcher));
  if (!notified) co_return;

  const auto makers = state->profiles.accounts.lock()->makers;
  install_vault_stores(*state, load_vault_stores(data_dir(*state), root->path, library_enabled(*state), makers));
  keep_vault_drive(data_dir(*state), *root);

  request_scan(state);
  co_await publish_change(*state, Change::resynchronise());
}

void spawn_vault_watch(const HostRef& state) { spawn(state->executor, vault_watch(state)); }

}  // namespace pellix::host
