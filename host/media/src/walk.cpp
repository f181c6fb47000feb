#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "pellix/catalog/catalog.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/log_text.h"
#include "pellix/host/core/media_text.h"
#include "pellix/host/core/order.h"
#include "pellix/host/media/collect.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/subs.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/media_kind.h"
#include "pellix/platform/attributes.h"

namespace pellix::host::media {

namespace {

struct QueuedFolder {
  std::string path;
  bool in_extras = false;
};

using Listing = std::expected<std::vector<DirEntry>, HostError>;

// The walk's queue of folders. Readers on the blocking pool list the folders in it ahead of the walk,
// in the queue's order, at most `window` folders ahead and never one past the folder limit, so the
// walk's work on one listing overlaps the drive's on the next ones. The walk never waits for a reader
// that has not started: a folder nobody has taken yet it lists itself, so a busy pool (or none) only
// slows the walk down.
class FolderQueue {
public:
  static constexpr std::size_t window = 64;
  static constexpr int readers = 2;

  FolderQueue(const Vault& root, std::uint64_t folder_limit, asio::thread_pool* pool)
      : shared_(std::make_shared<Shared>(root, folder_limit)) {
    if (!pool) return;
    for (int i = 0; i < readers; ++i) asio::post(*pool, [shared = shared_] { read_on(*shared); });
  }

  // Readers still at work finish their folder; they refer to the root.
  ~FolderQueue() {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->work.notify_all();
    shared_->done.wait(lock, [&] { return shared_->running == 0; });
  }

  void push(QueuedFolder folder) {
    std::lock_guard lock(shared_->mutex);
    shared_->slots.push_back(std::make_shared<Slot>(std::move(folder)));
    if (shared_->idle > 0) shared_->work.notify_one();
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->slots.size();
  }

  // The folder at the front, out of the queue, with its listing.
  std::pair<QueuedFolder, Listing> take() {
    std::unique_lock lock(shared_->mutex);
    auto& s = *shared_;
    std::shared_ptr<Slot> slot = std::move(s.slots.front());
    s.slots.pop_front();
    ++s.taken;
    // Readers that filled the window are woken once half of it has been taken, not for every folder.
    const std::uint64_t listed_ahead = s.next_claim > s.taken ? s.next_claim - s.taken : 0;
    if (s.idle > 0 && listed_ahead <= window / 2) s.work.notify_all();
    if (slot->state == State::Free) {
      slot->state = State::Taken;
      lock.unlock();
      Listing listing = s.root.list(slot->folder.path);
      return {std::move(slot->folder), std::move(listing)};
    }
    s.walk_waits = true;
    s.done.wait(lock, [&] { return slot->state == State::Ready; });
    s.walk_waits = false;
    return {std::move(slot->folder), std::move(*slot->listing)};
  }

private:
  enum class State { Free, Claimed, Ready, Taken };
  struct Slot {
    explicit Slot(QueuedFolder f) : folder(std::move(f)) {}
    QueuedFolder folder;  // its path stays unchanged until the slot is taken
    State state = State::Free;
    std::optional<Listing> listing;
  };
  // Waking a thread costs a call into the kernel for every folder, so each side is woken only
  // while it waits.
  struct Shared {
    Shared(const Vault& r, std::uint64_t limit) : root(r), folder_limit(limit) {}
    const Vault& root;
    const std::uint64_t folder_limit;
    mutable std::mutex mutex;
    std::condition_variable work;  // readers wait here for a folder to list
    std::condition_variable done;  // the walk waits here for its listing, the end for the readers
    std::deque<std::shared_ptr<Slot>> slots;  // the front is the next folder the walk takes
    std::uint64_t taken = 0;                  // folders the walk has taken out
    std::uint64_t next_claim = 0;             // counted from the first folder ever queued
    int running = 0;
    int idle = 0;  // readers waiting for work
    bool walk_waits = false;
    bool stop = false;
  };

  static void read_on(Shared& s) {
    std::unique_lock lock(s.mutex);
    if (s.stop) return;
    ++s.running;
    while (!s.stop) {
      s.next_claim = std::max(s.next_claim, s.taken);
      const std::uint64_t ahead = s.next_claim - s.taken;
      // The folder at `next_claim` is the walk's (next_claim + 1)-th: past the limit it is never listed.
      if (ahead >= s.slots.size() || ahead >= window || s.next_claim >= s.folder_limit) {
        ++s.idle;
        s.work.wait(lock);
        --s.idle;
        continue;
      }
      std::shared_ptr<Slot> slot = s.slots[ahead];
      ++s.next_claim;
      if (slot->state != State::Free) continue;
      slot->state = State::Claimed;
      lock.unlock();
      Listing listing = s.root.list(slot->folder.path);
      lock.lock();
      slot->listing = std::move(listing);
      slot->state = State::Ready;
      if (s.walk_waits) s.done.notify_all();
    }
    --s.running;
    s.done.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

// Keeps the newest `recent_limit` files met, in a heap with the oldest on top. A file older than
// all of a full heap would only be pushed to be taken out again, so its path is not even copied.
void push_recent(std::vector<RecentEntry>& recent, std::string_view path, std::uint64_t size, std::int64_t mtime) {
  auto oldest_on_top = std::greater<>{};
  if (recent.size() >= recent_limit) {
    const RecentEntry& oldest = recent.front();
    if (std::tie(mtime, path, size) < std::tie(oldest.mtime, oldest.path, oldest.size)) return;
  }
  recent.push_back(RecentEntry{mtime, std::string(path), size});
  std::push_heap(recent.begin(), recent.end(), oldest_on_top);
  if (recent.size() > recent_limit) {
    std::pop_heap(recent.begin(), recent.end(), oldest_on_top);
    recent.pop_back();
  }
}

void sort_and_cut(std::vector<MediaFile>& list, bool& truncated) {
  sort_newest_first(list);
  if (list.size() > collection_limit) {
    list.resize(collection_limit);
    truncated = true;
  }
}

}  // namespace

bool is_stale_leftover(std::uint64_t size, std::int64_t mtime, std::int64_t now) {
  std::int64_t age = now - mtime;
  return size == 0 ? age > 3599 : age > 86399;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
  for (const auto& unit : units) {
    if (ns < unit.size) continue;
    std::uint64_t whole = ns / unit.size, fraction = ns % unit.size;
    if (fraction == 0) return fmt::format("{}{}", whole, unit.name);
    std::string digits = fmt::format("{:0{}}", fraction, unit.digits);
    while (digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit.name);
  }
  return fmt::format("{}ns", ns);
}

void collect_file(CollectedFiles& collected, std::string_view path, std::uint64_t size, std::int64_t mtime) {
  push_recent(collected.recent, path, size, mtime);
  std::vector<MediaFile>* list = nullptr;
  switch (net::media_kind_of(path)) {
    case net::MediaKind::Video: list = &collected.videos; break;
    case net::MediaKind::Audio: list = &collected.music; break;
    case net::MediaKind::Image: list = &collected.photos; break;
    case net::MediaKind::Other: return;
  }
  list->push_back(MediaFile{std::string(path), size, mtime, std::nullopt, std::nullopt});
}

WalkOutcome rescan_job(const Vault& root, const StillServed& still_served, bool library_enabled,
                       std::int64_t now, asio::thread_pool* listers) {
  return walk_vault(root, scan_folder_limit, scan_time_limit, catalog::catalog(), library_enabled, now, still_served,
                    listers);
}

WalkOutcome walk_vault(const Vault& root, std::uint64_t folder_limit, std::chrono::nanoseconds time_limit,
                       const catalog::Catalog* catalog, bool library_enabled, std::int64_t now,
                       const StillServed& still_served, asio::thread_pool* listers) {
  auto log = logger(index_target);
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

  WalkOutcome outcome;
  std::vector<LibraryCandidate> candidates;
  std::vector<ParsedName> candidate_parses;  // what the parser made of each candidate's path
  FolderQueue queue(root, folder_limit, listers);
  queue.push({"", false});
  std::uint64_t folders = 0;
  // Folders whose names the share-path rules refuse: devices could name nothing inside them.
  std::uint64_t unusable = 0;
  std::string first_unusable;

  for (std::size_t queued = queue.size(); queued > 0; queued = queue.size()) {
    // The folder at the front counts as taken; the rest are still to look at.
    ++folders;
    if (folders > folder_limit) {
      log->warn("stopped after {} directories with {} still to look at", folder_limit, queued - 1);
      break;
    }
    if (folders % 64 == 0) {
      if (!still_served()) {
        log->info("stopped walking a drive no longer served");
        break;
      }
      if (elapsed() > time_limit) {
        log->warn("stopped after {} with {} directories still to look at",
                  format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed())), queued - 1);
        break;
      }
    }

    auto [folder, listing] = queue.take();
    if (!listing) {
      if (folder.path.empty()) {
        log->warn("the vault root could not be read: {}", listing.error().text());
      } else if (listing.error().kind() == HostError::Kind::Proto && unusable++ == 0) {
        first_unusable = folder.path;
      }
      continue;
    }
    if (folder.path.empty()) log->info("the vault root has {} entries", listing->size());

    for (auto& entry : *listing) {
      // A FIFO or a device is nothing to show, and reading it could wait for ever.
      if (entry.hidden || entry.kind == EntryKind::Special) continue;
      std::string path = join_path(folder.path, entry.name);
      if (entry.kind == EntryKind::File) {
        if (platform::is_upload_part_name(entry.name)) {
          if (now >= 1 && is_stale_leftover(entry.size, entry.mtime, now)) outcome.stale_partials.push_back(path);
          continue;
        }
        collect_file(outcome.collected, path, entry.size, entry.mtime);
        if (is_subtitle_file(entry.name)) {
          if (outcome.subtitle_files.size() < subtitle_file_limit) outcome.subtitle_files.push_back(std::move(path));
          continue;
        }
        if (entry.size < candidate_min_size || folder.in_extras || !library_enabled) continue;
        auto parsed = parse_media_path(path);
        if (!parsed) continue;
        auto judged = judge_guess(*parsed, catalog);
        if (!judged) continue;
        candidates.push_back(make_candidate(std::move(path), std::move(*judged), entry.size, entry.mtime));
        candidate_parses.push_back(std::move(*parsed));
      } else {
        if (in_system_folder(path)) continue;
        // The folders above were looked at when they were queued: only the new name can make it one.
        bool in_extras = folder.in_extras || is_extra(entry.name);
        queue.push({std::move(path), in_extras});
      }
    }
  }

  std::vector<WalkedVideo> videos;
  videos.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) videos.push_back({candidates[i].path, &candidate_parses[i]});
  auto tracks = match_subtitles(videos, outcome.subtitle_files);
  videos.clear();  // they name the candidates' paths, which the merge takes
  GroupingState state;
  for (std::size_t i = 0; i < candidates.size(); ++i) merge_guess(state, std::move(candidates[i]), std::move(tracks[i]));
  outcome.items = build_items(std::move(state));
  if (unusable == 1)
    log->warn("left out 1 folder whose name devices cannot use: {}", log_cut(first_unusable));
  else if (unusable > 1)
    log->warn("left out {} folders whose names devices cannot use, the first being {}", unusable, log_cut(first_unusable));
  log->info("scanned {} directories in {}, found {} items", folders,
            format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed())), outcome.items.size());
  return outcome;
}

Collections build_collections(CollectedFiles collected, const Collections& previous, const Vault& root) {
  Collections out;
  out.videos = std::move(collected.videos);
  out.music = std::move(collected.music);
  out.photos = std::move(collected.photos);
  for (auto* list : {&out.videos, &out.music, &out.photos}) sort_and_cut(*list, out.truncated);

  // A photo whose path, size and time are unchanged keeps what was known of it, read or not.
  std::unordered_map<std::string_view, const MediaFile*> known;
  for (const auto& photo : previous.photos) known.emplace(photo.path, &photo);
  for (auto& photo : out.photos) {
    if (auto it = known.find(photo.path);
        it != known.end() && it->second->size == photo.size && it->second->mtime == photo.mtime) {
      if (it->second->width && it->second->height) {
        photo.width = it->second->width;
        photo.height = it->second->height;
      }
      continue;
    }
    // Only a regular file is read, through the file opened here, whatever has its name meanwhile.
    auto found = root.find(photo.path, LastLink::Follow);
    if (!found) continue;
    auto file = root.open_regular(*found);
    if (!file) continue;
    auto input = MediaInput::of(std::move(*file));
    if (!input) continue;
    if (auto size = image_dimensions(*input)) {
      photo.width = size->width;
      photo.height = size->height;
    }
  }

  out.recent.reserve(collected.recent.size());
  for (auto& entry : collected.recent)
    out.recent.push_back(MediaFile{std::move(entry.path), entry.size, entry.mtime, std::nullopt, std::nullopt});
  sort_newest_first(out.recent);
  return out;
}

std::uint64_t remove_stale_partials(const std::vector<std::string>& paths, const Vault& root, std::int64_t now) {
  std::uint64_t removed = 0;
  for (const auto& path : paths) {
    auto entry = root.stat(path);
    if (!entry) continue;
    // The file may have grown or been touched since the walk.
    if (!is_stale_leftover(entry->size, entry->mtime, now)) continue;
    // The leftover itself goes, never what a link of that name leads to.
    if (root.remove_file(path)) ++removed;
  }
  return removed;
}

}  // namespace pellix::host::media
