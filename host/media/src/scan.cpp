/*
 * Keeps the library items, collections and subtitle index in step with the vault, by full scans
 * and by filing single arrivals between them. request_scan lets one scan run at a time and turns
 * requests made meanwhile into one further pass. arrivals_task listens to the change feed, gathers
 * events until they go quiet and files them as a batch, asking for a scan when the batch calls for
 * one. Slow work runs on the blocking pool over copies; scans, arrivals and measurements then
 * check under the lock that the vault generation is still theirs before publishing. A separate
 * task measures videos whose size is not stored yet and fills it into the items.
 */
#include "pellix/host/media/scan.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pellix/catalog/catalog.h"
#include "pellix/host/core/deadline.h"
#include "pellix/host/core/drives.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/media/art.h"
#include "pellix/host/media/collect.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/library.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/media/subs.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/host/vault/watch.h"
#include "pellix/platform/memory.h"

namespace pellix::host::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sleeps until the throttle lets the next scan start. The wait is looked at again every little
// while against the host's own clock, which tests move by hand.
asio::awaitable<void> wait_out_throttle(HostState& state) {
  for (auto wait = scan_wait_remaining(state); wait > 0ns; wait = scan_wait_remaining(state))
    co_await sleep_for(std::min<std::chrono::nanoseconds>(wait, 200ms));
}

// Given to run_job by the steps a scan cannot do without, so that their failure reaches
// library_scan_task as a HostError. Steps that may fail quietly leave it out and only test whether
// a result is there.
HostError panicked(std::string_view failure) {
  return HostError::unavailable(fmt::format("the scan panicked: {}", failure));
}

// `started` must come from state.monotonic_now(), the clock the end is read from, or the duration
// means nothing.
void record_scan_clock(HostState& state, MonotonicTime started) {
  auto ended = state.monotonic_now();
  *state.library.scan_clock.lock() = ScanClock{ended, std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started)};
}

// The job copies the path and generation of the vault the caller worked on, so store_collections
// is told which vault the save is for even if another one is loaded before the job runs.
asio::awaitable<void> save_collections_of(std::shared_ptr<HostState> state, Vault served) {
  auto job = [state, path = served.root().path, generation = served.root().generation] {
    store_collections(*state, path, generation);
  };
  co_await run_blocking(state->blocking, std::move(job));
}

asio::awaitable<void> save_index_of(std::shared_ptr<HostState> state, Vault served) {
  auto job = [state, path = served.root().path, generation = served.root().generation] {
    store_library_index(*state, path, generation);
  };
  co_await run_blocking(state->blocking, std::move(job));
}

}  // namespace

asio::awaitable<void> announce_library_changed(HostState& state) {
  Change change = Change::library_changed();
  co_await publish_change(state, std::move(change));
}

// Files the paths into a copy of the collections without holding the lock, then swaps the copy in
// and saves it. False covers a failed job, an empty result, a changed vault and a result equal to
// what was there, so callers announce only on true.
asio::awaitable<bool> refresh_collections(std::vector<std::string> paths, std::shared_ptr<HostState> state,
                                          Vault served) {
  auto copy = state->library.collections.lock()->collections;
  auto job = [paths = std::move(paths), copy = std::move(copy), root = served]() mutable {
    return file_arrivals_into_collections(paths, std::move(copy), root);
  };
  auto ran = co_await run_job(state->blocking, std::move(job));
  if (!ran || !*ran) co_return false;
  std::optional<Collections> filed = std::move(*ran);
  bool changed = false;
  {
    // The lock has a scope of its own because it must not be held across the co_await below. The
    // generation is read after the lock is taken, so a vault change during the wait for it is
    // noticed.
    auto collections = state->library.collections.lock();
    if (state->vault.generation->load() != served.root().generation) co_return false;
    changed = replace_collections(*collections, std::move(*filed));
  }
  if (changed) co_await save_collections_of(state, served);
  co_return changed;
}

// Adds posters, then resolutions, to the items in place. The caller's vector must stay alive and
// untouched until this finishes, as it is held by reference across the wait for the posters.
asio::awaitable<void> artwork_run(std::shared_ptr<HostState> state, std::vector<LibraryItem>& items) {
  PosterRun run;
  {
    // The settings are copied out so that the config lock is gone before fetch_posters is awaited.
    auto config = state->config.lock();
    run.posters = config->posters;
    run.tmdb_key = config->tmdb_key;
  }
  run.data_folder = data_dir(*state);
  co_await fetch_posters(std::move(run), items);

  auto sizes = state->library.picture_sizes.lock();
  fill_resolutions(items, *sizes);
}

// One full pass: walk, subtitle index, stale partials, collections, then items. True means that
// collections or items changed. False means no change, no vault, or a vault replaced on the way;
// an error means a required step failed. Collections and subtitles are published before the items,
// so a pass that stops late may already have updated them.
asio::awaitable<std::expected<bool, HostError>> scan_pass_once(std::shared_ptr<HostState> state) {
  auto served = co_await vault_served(*state);
  if (!served) co_return false;
  const auto generation = served->root().generation;
  auto still_same = [&] { return state->vault.generation->load() == generation; };
  // This must come before the walk starts: paths that file_arrivals adds from here on may be
  // missed by the walk and are picked up again further down.
  state->library.arrivals.lock()->clear();  // the walk covers everything there is now

  const auto started = state->monotonic_now();
  const bool library_on = library_enabled(*state);
  const auto now = state->unix_now();

  WalkOutcome walked;
  {
    // Captures the counter and the number by value, so the walk can ask from a pool thread without
    // touching this coroutine's locals.
    StillServed still_served = [counter = state->vault.generation, generation] { return counter->load() == generation; };
    auto job = [root = served, still_served, library_on, now, pool = &state->blocking] {
      return rescan_job(*root, still_served, library_on, now, pool);
    };
    auto ran = co_await run_job(state->blocking, std::move(job), panicked);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    walked = std::move(*ran);
  }
  if (!still_same()) co_return false;

  std::shared_ptr<const SubtitleIndex> subtitles;
  bool root_there = false;
  {
    // Indexing and the look at the drive share one pool job, which keeps both off the coroutine's
    // executor. The index is const behind a shared pointer, so it can be published and used by
    // later jobs without copying.
    auto job = [files = std::move(walked.subtitle_files), root = served]() mutable {
      auto index = std::make_shared<const SubtitleIndex>(index_subtitle_files(std::move(files)));
      return std::pair{std::move(index), root->connected()};
    };
    auto ran = co_await run_job(state->blocking, std::move(job), panicked);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    std::tie(subtitles, root_there) = std::move(*ran);
  }
  // A walk over a drive that vanished may have seen only some of the files. Stopping here keeps
  // the earlier collections and items instead of replacing them with that partial view.
  if (!root_there) co_return std::unexpected(HostError::unavailable("the drive went away during the scan"));

  if (!walked.stale_partials.empty()) {
    auto job = [paths = std::move(walked.stale_partials), root = served, now] {
      return remove_stale_partials(paths, *root, now);
    };
    // A leftover that could not go is looked at again by the next scan.
    if (auto removed = co_await run_job(state->blocking, std::move(job)); removed && *removed > 0)
      logger(server_target)->info("removed {} partial uploads nobody came back for", *removed);
  }

  Collections built;
  {
    // The lock behind `previous` lasts only until this declaration ends; the build then works on
    // the copy while others may use the collections.
    auto job = [collected = std::move(walked.collected), previous = state->library.collections.lock()->collections,
                root = served]() mutable { return build_collections(std::move(collected), previous, *root); };
    auto ran = co_await run_job(state->blocking, std::move(job), panicked);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    built = std::move(*ran);
  }
  bool collections_changed = false;
  {
    auto collections = state->library.collections.lock();
    if (!still_same()) co_return false;
    collections_changed = replace_collections(*collections, std::move(built));
  }
  {
    auto published = state->library.subtitles.lock();
    // Only the pointer is replaced, so a job that holds the earlier index goes on with a complete
    // one.
    if (still_same()) *published = subtitles;
  }

  // What the arrivals task filed while the walk ran is applied again to this pass's own result.
  std::vector<std::string> arrived = std::exchange(*state->library.arrivals.lock(), {});
  // `arrived` is copied here, not moved, because the items need the same paths below.
  if (!arrived.empty() && co_await refresh_collections(arrived, state, *served)) collections_changed = true;
  if (collections_changed) co_await save_collections_of(state, *served);

  // With the library off, collections and subtitles have still been brought up to date; only the
  // items are left alone.
  if (!library_on) {
    record_scan_clock(*state, started);
    co_return collections_changed;
  }

  std::vector<LibraryItem> items = std::move(walked.items);
  if (!arrived.empty()) {
    auto job = [copy = items, arrived, root = served, subtitles] {
      return update_changed_paths(copy, *root, arrived, catalog::catalog(), *subtitles);
    };
    // Should it fail, the walk's items stand as they are.
    if (auto updated = co_await run_job(state->blocking, std::move(job)); updated && *updated)
      items = std::move(**updated);
  }
  co_await artwork_run(state, items);

  const auto finished = state->unix_now();
  bool items_changed = false;
  {
    auto library = state->library.index.lock();
    if (!still_same()) co_return false;
    // Replaces whatever arrivals filed into the index during the walk, which is why their paths
    // were applied to this pass's own items above.
    items_changed = replace_items(*library, std::move(items), finished);
  }
  // Saved whatever items_changed says: the scan time handed to replace_items is new even when the
  // items are not.
  co_await save_index_of(state, *served);
  record_scan_clock(*state, started);
  co_return items_changed || collections_changed;
}

// Expects `scanning` to be set already by request_scan, and clears it when the pass is over. A
// failed pass is logged and does not keep a requested further scan from running.
asio::awaitable<void> library_scan_task(std::shared_ptr<HostState> state) {
  const auto began = state->vault.generation->load();
  std::expected<bool, HostError> outcome = false;
  // A scan_pass set in the state replaces the built-in pass. Its clock is recorded here because
  // scan_pass_once records its own, and `outcome` stays false, so nothing is announced for it.
  if (state->library.scan_pass) {
    auto started = state->monotonic_now();
    co_await state->library.scan_pass(state);
    record_scan_clock(*state, started);
  } else {
    outcome = co_await scan_pass_once(state);
  }
  // The pass's listings, paths and stored texts were freed on the pool threads that made them, whose
  // arenas would keep them resident until those threads next allocate as much.
  co_await run_blocking(state->blocking, [] { platform::return_freed_memory(); });

  // Cleared before scan_again is read below, so a request arriving from here on starts a scan of
  // its own instead of only leaving a flag.
  state->library.scanning.store(false);
  const bool vault_changed = state->vault.generation->load() != began;
  if (!state->library.scan_pass) start_measuring_sizes(state);
  if (!outcome)
    logger(server_target)->warn("the library scan failed: {}", outcome.error().text());
  else if (*outcome)
    co_await announce_library_changed(*state);

  // A flag and not a count: five requests during one scan lead to one more pass. After a vault
  // change that pass skips the throttle, since the finished one was for another vault.
  if (!state->library.scan_again.exchange(false)) co_return;
  if (!vault_changed) co_await wait_out_throttle(*state);
  request_scan(state);
}

// ---- Between scans ----

namespace {

using asio::experimental::awaitable_operators::operator||;

struct Filing {
  ArrivalBatch batch;
  bool any() const { return batch.rescan || !batch.arrived.empty() || !batch.removed.empty(); }
};

// A lagged feed hands over no change to classify, so the batch falls back to a full rescan. A
// closed feed adds nothing; callers check for it themselves.
void take_change(Filing& filing, const Received<Change>& received) {
  if (std::holds_alternative<Received<Change>::Lagged>(received.value))
    filing.batch.rescan = true;
  else if (const auto* change = std::get_if<Change>(&received.value))
    classify_arrival(filing.batch, *change);
}

// Touches the collections only, not the library items. The new collections are worked out and put
// in place under one lock, so no other filing can come between.
asio::awaitable<void> file_removals(std::shared_ptr<HostState> state, const std::vector<std::string>& removed) {
  bool changed = false;
  {
    auto collections = state->library.collections.lock();
    changed = replace_collections(*collections, remove_paths_from_collections(collections->collections, removed));
  }
  if (!changed) co_return;
  auto job = [state] { store_collections(*state); };
  co_await run_blocking(state->blocking, std::move(job));
  co_await announce_library_changed(*state);
}

// Works on a copy and publishes it only if the index still has the revision that was copied. If
// revision 7 was copied and the index stands at 8 by the time of publishing, the result is dropped
// and the next round starts from 8, for three rounds at most.
asio::awaitable<void> file_into_items(std::shared_ptr<HostState> state, const std::vector<std::string>& arrived,
                                      Vault served) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint64_t revision = 0;
    std::vector<LibraryItem> copy;
    {
      auto library = state->library.index.lock();
      revision = library->revision;
      copy = library->items;
    }
    auto job = [copy = std::move(copy), arrived, root = served, subtitles = subtitles_store(*state)] {
      return update_changed_paths(copy, root, arrived, catalog::catalog(), *subtitles);
    };
    auto ran = co_await run_job(state->blocking, std::move(job));
    // A failed job or an empty result ends the filing with the index untouched.
    if (!ran || !*ran) co_return;
    std::optional<std::vector<LibraryItem>> updated = std::move(*ran);
    co_await artwork_run(state, *updated);

    {
      auto library = state->library.index.lock();
      if (state->vault.generation->load() != served.root().generation) co_return;
      if (library->revision != revision) continue;  // someone else filed first: start again from theirs
      // The earlier scan time is passed back in, because filing arrivals is not a scan.
      replace_items(*library, std::move(*updated), library->scanned_at);
    }
    co_await save_index_of(state, served);
    logger(server_target)->info("filed new arrivals without a scan");
    co_await announce_library_changed(*state);
    start_measuring_sizes(state);
    co_return;
  }
}

// Collections come first and are kept up even with the library off. The items follow only when it
// is on.
asio::awaitable<void> file_arrivals(std::shared_ptr<HostState> state, const std::vector<std::string>& arrived) {
  auto served = co_await vault_served(*state);
  if (!served) co_return;
  if (co_await refresh_collections(arrived, state, *served)) co_await announce_library_changed(*state);
  if (!library_enabled(*state)) co_return;
  // The running scan will replace the items with its own, so the paths are also left for it to
  // apply again. They are still filed below, which shows them before the scan ends.
  if (state->library.scanning.load()) {
    auto pending = state->library.arrivals.lock();
    pending->insert(pending->end(), arrived.begin(), arrived.end());
  }
  co_await file_into_items(state, arrived, *served);
}

asio::awaitable<void> file_batch(std::shared_ptr<HostState> state, const ArrivalBatch& batch) {
  // Removals go before arrivals, so a path in both lists is taken out and then looked at afresh.
  if (!batch.removed.empty()) co_await file_removals(state, batch.removed);
  if (!batch.arrived.empty()) co_await file_arrivals(state, batch.arrived);
  if (batch.rescan) {
    // arrivals_task awaits this function, so it reads no further events until the throttle has run
    // out.
    if (auto wait = scan_wait_remaining(*state); wait > 0ns) {
      logger(server_target)->debug("holding the next scan off for {}", format_elapsed(wait));
      co_await wait_out_throttle(*state);
    }
    request_scan(state);
  }
}

}  // namespace

asio::awaitable<void> arrivals_task(std::shared_ptr<HostState> state) {
  co_await arrivals_task(std::move(state), arrivals_quiet_time);
}

// The outer loop handles one watcher at a time and the inner loop one batch at a time. A closed
// feed or a changed vault leads back to the outer loop; a wait that was called off ends the task.
asio::awaitable<void> arrivals_task(std::shared_ptr<HostState> state, std::chrono::nanoseconds quiet) {
  // Subscribed before the first look at the watcher; doing it afterwards could miss a change made
  // in between.
  auto vault_changed = state->vault.changed.subscribe();
  for (;;) {
    auto watcher = co_await wait_change_sender(*state);
    if (!watcher) {
      // Without a watcher there is nothing to listen to until the vault changes, so the task
      // sleeps here instead of polling.
      const bool changed = co_await vault_changed.changed();
      if (!changed) co_return;  // called off: the task ends
      continue;
    }
    auto feed = subscribe_changes(*watcher);
    watcher.reset();  // the feed closes once the vault watch lets its watcher go
    for (;;) {
      auto first = co_await (feed.recv() || vault_changed.changed());
      // Another vault, another feed; a wait called off ends the task.
      if (first.index() == 1) {
        if (!std::get<1>(first)) co_return;
        break;
      }
      if (!std::get<0>(first)) co_return;
      auto& received = *std::get<0>(first);
      if (std::holds_alternative<Received<Change>::Closed>(received.value)) break;
      Filing filing;
      take_change(filing, received);
      if (!filing.any()) continue;

      // Settling: every event restarts the quiet time.
      bool closed = false;
      for (;;) {
        auto receiving = feed.recv();
        // With a quiet time of 2 s and events at 0, 1 and 2.5 s, the batch is filed at 4.5 s.
        // Events that add nothing to the batch restart the time too.
        auto settled = Deadline::after(quiet);
        auto next = co_await within(std::move(receiving), std::move(settled));
        if (!next || !*next) break;
        auto& got = **next;
        if (std::holds_alternative<Received<Change>::Closed>(got.value)) {
          closed = true;
          break;
        }
        take_change(filing, got);
      }
      // A feed that closed while settling still has its batch filed before the loop moves on to
      // the next watcher.
      co_await file_batch(state, filing.batch);
      if (closed) break;
    }
  }
}

// Stores the watcher, then wakes those waiting on the vault. The counter is raised only after the
// slot is written and unlocked, because arrivals_task looks for the watcher as soon as it wakes.
// False means the slot could not be locked, and nobody is notified.
asio::awaitable<bool> wait_notified(HostState& state, std::shared_ptr<WatchHandle> watcher) {
  {
    auto slot = co_await state.vault.change_sender.write();
    if (!slot) co_return false;
    **slot = std::move(watcher);
  }
  state.vault.changed.modify([](std::uint64_t& v) { ++v; });
  co_return true;
}

// ---- Picture sizes of the library videos ----

void start_measuring_sizes(const std::shared_ptr<HostState>& state) {
  if (!library_enabled(*state)) return;
  if (!open_mpv()) return;
  // This test has to come last: once `sizing` is set only measure_picture_sizes clears it, so an
  // early return after this line would block later runs.
  if (state->library.sizing.exchange(true)) return;
  spawn(state->executor, measure_picture_sizes(state));
}

// Writes the sizes to disk, then fills them into the library items, and announces the change if
// any item differs. It ends without touching the items when the vault is no longer the one in
// `served`.
asio::awaitable<void> store_picture_sizes(std::shared_ptr<HostState> state, const std::vector<SizeWanted>&,
                                          Vault served) {
  bool current = false;
  {
    auto job = [state, path = resolutions_path(data_dir(*state), served.root().path),
                generation = served.root().generation] {
      bool current = false;
      auto saved = state->library.picture_sizes_saves.save([&]() -> std::optional<json::StoreSnapshot<std::string>> {
        auto sizes = state->library.picture_sizes.lock();
        // A vault loaded since the run began has its own store and file: neither is touched.
        if (state->vault.generation->load() != generation) return std::nullopt;
        current = true;
        return json::StoreSnapshot<std::string>{path, picture_sizes_text(*sizes)};
      });
      // A failed write is only logged. Once the snapshot was made `current` is set, so the
      // measured sizes still reach the items.
      if (!saved) logger(server_target)->warn("could not save picture sizes: {}", saved.error().message);
      return current;
    };
    current = co_await run_blocking(state->blocking, std::move(job));
  }
  if (!current) co_return;

  bool changed = false;
  {
    auto library = state->library.index.lock();
    if (state->vault.generation->load() != served.root().generation) co_return;
    auto items = library->items;
    {
      // Locked while the index lock is held; code that needs both must take them in this order to
      // avoid a deadlock. Holding the index throughout is also why no revision check is needed
      // here.
      auto sizes = state->library.picture_sizes.lock();
      fill_resolutions(items, *sizes);
    }
    changed = replace_items(*library, std::move(items), library->scanned_at);
  }
  if (!changed) co_return;
  co_await save_index_of(state, served);
  co_await announce_library_changed(*state);
}

namespace {

// Clears the flag on every way out, early returns and exceptions included. It keeps a reference,
// so the flag must outlive it; in measure_picture_sizes the `state` parameter sees to that.
struct ClearWhenDone {
  std::atomic<bool>& flag;
  ~ClearWhenDone() { flag.store(false); }
};

}  // namespace

// Measures the videos one after another and records each outcome, with or without a size. It stops
// at once when the vault changes, as the remaining keys belong to the earlier one.
asio::awaitable<void> measure_picture_sizes(std::shared_ptr<HostState> state) {
  ClearWhenDone clear{state->library.sizing};
  auto served = co_await vault_served(*state);
  if (!served) co_return;

  const std::vector<SizeWanted> wanted = videos_needing_size(state->library.index.lock()->items);
  std::vector<SizeWanted> missing;
  {
    auto sizes = state->library.picture_sizes.lock();
    // Asks whether a key exists, not whether it has a size, so a video measured as having none is
    // not tried again.
    for (const auto& w : wanted)
      if (!sizes->contains(w.key)) missing.push_back(w);
  }
  if (missing.empty()) co_return;
  logger(server_target)->info("measuring {} videos for their picture size", missing.size());

  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (state->vault.generation->load() != served->root().generation) co_return;
    std::optional<Resolution> measured;
    // The video is found and opened beneath the vault before the wait for a permit, and the player
    // reads that open file: a name swapped meanwhile changes nothing measured.
    auto open = [&served, &path = missing[i].path]() -> std::optional<MediaInput> {
      auto found = served->find(path, LastLink::Follow);
      if (!found) return std::nullopt;
      auto file = served->open_regular(*found);
      if (!file) return std::nullopt;
      return MediaInput::of(std::move(*file));
    };
    auto video = co_await run_job(state->blocking, std::move(open));
    if (video && *video) {
      // Held only to the end of this block, so the permit is given back before any saving.
      auto permit = co_await state->library.thumbnail_permits.acquire();
      if (!permit) co_return;
      auto job = [input = std::move(**video)] {
        auto size = probe_video_size(input);
        // The player buffered on threads of its own, gone with it; their arenas would keep it resident.
        platform::return_freed_memory();
        return size;
      };
      // A probe that fails counts as measured without a size, like a file libmpv cannot read.
      if (auto size = co_await run_job(state->blocking, std::move(job)); size && *size)
        measured = Resolution{(*size)->width, (*size)->height};
    }
    state->library.picture_sizes.lock()->insert_or_assign(missing[i].key, measured);
    // If sizes_saved_every were 20, this would save after the 20th and 40th video (i = 19 and 39),
    // so an interrupted run loses little. The call after the loop saves the rest.
    if (i % sizes_saved_every == sizes_saved_every - 1) co_await store_picture_sizes(state, wanted, *served);
  }
  co_await store_picture_sizes(state, wanted, *served);
}

}  // namespace pellix::host::media

namespace pellix::host {

// The exchange tests and sets `scanning` in one step, so two callers at the same moment cannot
// both start a scan.
void request_scan(const HostRef& state) {
  if (state->library.scanning.exchange(true)) {
    state->library.scan_again.store(true);
    return;
  }
  spawn(state->executor, media::library_scan_task(state));
}

void start_scanning(const HostRef& state) {
  request_scan(state);
  // On a strand of its own: the race of its feed against a vault change would otherwise cancel one
  // side from the thread the other finished on.
  spawn(asio::make_strand(state->executor), media::arrivals_task(state));
}

}  // namespace pellix::host
