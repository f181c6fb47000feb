#include "pellix/host/server/vault_watch.h"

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
#include "pellix/host/media/scan.h"
#include "pellix/host/media/subs.h"
#include "pellix/host/vault/files.h"
#include "pellix/host/vault/watch.h"

namespace pellix::host {

namespace fs = std::filesystem;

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

  // is_directory never fails: any error while looking counts as absent.
  auto folder = *path;
  auto look = [folder] { return host::is_directory(folder); };
  bool present = co_await run_blocking(state.blocking, std::move(look));
  bool gone = state.vault_gone.load();
  auto log = logger(server_target);

  if (!present && !gone) {
    log->warn("{} has gone; waiting for it to come back", display_path(*path));
    state.vault_gone.exchange(true);
    {
      auto slot = co_await state.served_root.write();
      slot->reset();
      state.generation->fetch_add(1);
    }
    co_await media::wait_notified(state, nullptr);
    co_return;
  }
  if (present && gone) {
    auto checked = check_vault_path(*path, name);
    if (!checked) {
      log->debug("{} is not readable yet: {}", display_path(*path), checked.error());
      co_return;
    }
    log->info("{} is back", display_path(*path));
    // The state is shared; the reload needs its own reference for the scan it requests.
    co_await reload_vault(state.shared_from_this(), std::move(*checked));
  }
}

asio::awaitable<void> reload_vault(std::shared_ptr<HostState> state, VaultRoot checked) {
  // The vault watch and a vault choice may both reload at once; one at a time, so every part ends up
  // belonging to the same (the later) vault.
  auto serial = co_await state->reload_lock.write();

  checked.withheld = withheld_folder(data_dir(*state));
  auto root = std::make_shared<const VaultRoot>(std::move(checked));
  auto store_path = vault_path(*state).value_or(root->root);
  {
    auto slot = co_await state->served_root.write();
    *slot = root;
    *state->state_root.lock() = store_path;
    state->generation->fetch_add(1);
  }
  state->vault_gone.exchange(false);

  std::shared_ptr<WatchHandle> watcher;
  if (auto w = start_watcher(root->root, root->withheld))
    watcher = std::move(*w);
  else
    logger(server_target)->warn("changes will not be live: {}", w.error());
  co_await media::wait_notified(*state, std::move(watcher));

  auto data = data_dir(*state);
  media::Library library;
  if (library_enabled(*state)) library = load_library(media::library_index_path(data, store_path));
  *state->library.lock() = std::move(library);

  PerVault<media::Progress> progress{{}, media::progress_path(data, store_path)};
  progress.store = load_progress(*progress.file);
  *state->progress.lock() = std::move(progress);

  auto collections = load_collections(media::collections_path(data, store_path));
  *state->collections.lock() = std::move(collections);

  auto sizes = media::load_picture_sizes(media::resolutions_path(data, store_path));
  *state->picture_sizes.lock() = std::move(sizes);

  PerVault<Stars> stars{{}, stars_file(data, store_path)};
  stars.store = load_stars(*stars.file);
  *state->stars.lock() = std::move(stars);

  *state->subtitles.lock() = media::new_subtitles_store();

  request_scan(state);
  co_await publish_change(*state, Change::resynchronise());
}

void spawn_vault_watch(const HostRef& state) { spawn(state->executor, vault_watch(state)); }

}  // namespace pellix::host
