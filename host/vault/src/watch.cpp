/*
 * Turns the raw notifications of a vault's folder tree into short lists of share-relative changes
 * and broadcasts them to subscribers. Starting a watcher wraps the vault's own opens for the
 * platform's tree walker, watches the top folder at once and leaves the rest to a detached thread.
 * That thread walks the tree, then gathers notifications in windows and passes each batch through
 * the reduction before sending. The handle and the thread share the broadcast and the progress
 * counters; dropping the handle ends the notification source, which is what makes the thread
 * return.
 */
#include "pellix/host/vault/watch.h"

#include <system_error>
#include <thread>
#include <unordered_set>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/vault_state.h"
#include "pellix/host/core/media_text.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/json/utf8.h"
#include "pellix/platform/files.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// A set that remembers the order in which its members first came.
class PathSet {
public:
  void insert(const std::string& path) {
    if (members_.insert(path).second) order_.push_back(path);
  }
  bool contains(const std::string& path) const { return members_.contains(path); }
  // Leaves the path in the order, where each() passes over it. Inserting it again afterwards would
  // list it twice, so a path must not come back once erased.
  void erase(const std::string& path) { members_.erase(path); }
  std::size_t size() const { return members_.size(); }
  template <class F>
  void each(F&& f) const {
    for (const auto& p : order_)
      if (members_.contains(p)) f(p);
  }

private:
  std::unordered_set<std::string> members_;
  std::vector<std::string> order_;
};

// The share-relative text of a notified path; empty when it is to be skipped.
std::string share_text(const fs::path& path, const fs::path& root, const fs::path& withheld) {
  // An empty result means skip, which covers paths outside the root, the withheld folder and what
  // lies in it, and the root itself, whose relative path is ".".
  if (!path_within(path, root)) return {};
  if (!withheld.empty() && path_within(path, withheld)) return {};
  auto rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return {};
  std::string text = json::lossy_utf8(rel.generic_string(), json::Replace::EachSubpart);
  // Share paths have "/" as their one separator, so a name holding a backslash is sent with a
  // slash in its place: "a\b" becomes "a/b".
  for (char& c : text)
    if (c == '\\') c = '/';
  if (in_system_folder(text)) return {};
  return text;
}

// Whether `path` (absolute, under `root`) exists now: its folders are opened beneath the top without
// following a link, its last name is looked at with a link followed.
bool exists_beneath(const platform::TreeAccess& access, const fs::path& root, const fs::path& path) {
  if (!path_within(path, root)) return false;
  auto rel = path.lexically_relative(root);
  std::vector<std::string> names;
  for (const auto& part : rel)
    if (!part.empty() && part != ".") names.push_back(part.native());
  auto folder = access.open_top();
  // No names are left when the path is the root itself, which exists if the top can be opened.
  if (names.empty()) return folder.has_value();
  // Opens every folder but the last name, each within the one before. For "a/b/c.txt" that is a,
  // then b, and c.txt is only looked at below. The first failed open ends the loop and leaves no
  // folder, so the answer is false.
  for (std::size_t i = 0; folder && i + 1 < names.size(); ++i) folder = access.open_folder_at(*folder, names[i]);
  return folder && access.look(*folder, names.back()).has_value();
}

}  // namespace

WatchHandle::WatchHandle(fs::path root)
    : root_(std::move(root)),
      changes_(std::make_shared<Broadcast<Change>>(change_capacity)),
      progress_(std::make_shared<const WatchProgress>()) {}

WatchHandle::WatchHandle(fs::path root, std::shared_ptr<Broadcast<Change>> changes,
                         platform::TreeNotificationSource source, std::shared_ptr<const WatchProgress> progress)
    : root_(std::move(root)), changes_(std::move(changes)), progress_(std::move(progress)), source_(std::move(source)) {}

WatchHandle::~WatchHandle() {
  // The source goes first, so the thread's wait for notifications ends. The thread holds its own
  // references to the broadcast and the progress, so it may finish after this handle is gone.
  source_.reset();
  changes_->close();
}

// Sorts the paths of a batch into three sets, settles those that fall into more than one, and
// lists what remains. Existence is asked at the time of the call, not of the notification, so the
// result describes the tree as it is now.
std::vector<Change> batch_changes(const std::vector<platform::Notification>& batch, const fs::path& root,
                                  const fs::path& withheld, const std::function<bool(const fs::path&)>& exists) {
  PathSet created, removed, modified;
  bool resynchronise = false;
  for (const auto& n : batch) {
    // A failure may stand for any number of lost changes, so it outweighs everything else in the
    // batch.
    if (n.error) {
      resynchronise = true;
      continue;
    }
    for (const auto& path : n.paths) {
      auto text = share_text(path, root, withheld);
      if (text.empty()) continue;
      switch (n.kind) {
        case platform::NotificationKind::Created: created.insert(text); break;
        case platform::NotificationKind::Removed: removed.insert(text); break;
        // A rename does not say which of its paths is the old name, so the disk decides. After
        // a.txt becomes b.txt, a.txt is gone and counts as removed, while b.txt is there and
        // counts as created.
        case platform::NotificationKind::Renamed:
          (exists(path) ? created : removed).insert(text);
          break;
        case platform::NotificationKind::Modified: modified.insert(text); break;
      }
    }
  }
  // Created and removed in one window: it changed if it is there now, else nothing happened.
  std::vector<std::string> both;
  created.each([&](const std::string& p) {
    if (removed.contains(p)) both.push_back(p);
  });
  for (const auto& p : both) {
    created.erase(p);
    removed.erase(p);
    if (exists(root / p)) modified.insert(p);
  }
  // A new entry is usually written to as well; "created" already tells devices to look at it, so
  // the modification is dropped.
  created.each([&](const std::string& p) { modified.erase(p); });

  // The sum is taken after the sets are reduced. With a limit of 64, 40 created and 24 removed
  // paths are sent one by one, while one more path turns them all into a single resynchronise.
  if (resynchronise || created.size() + removed.size() + modified.size() > change_batch_limit)
    return {Change::resynchronise()};
  std::vector<Change> out;
  // Removals go out first, so a listener has dropped the old name of a moved entry before it hears
  // of the new one.
  removed.each([&](const std::string& p) { out.push_back(Change::removed(p)); });
  created.each([&](const std::string& p) { out.push_back(Change::created(p)); });
  modified.each([&](const std::string& p) { out.push_back(Change::modified(p)); });
  return out;
}

// Told once per watcher: every later walk runs into the same allowance.
void tell_unwatched(WatchProgress& progress, const platform::Notification& n, const fs::path& root) {
  if (n.unwatched == 0) return;
  // The exchange stores the latest count even when nothing is logged; a previous value other than
  // zero means the warning has been given.
  if (progress.unwatched.exchange(n.unwatched) != 0) return;
  logger(server_target)
      ->warn("{} folders of {} are not watched, so changes in them are found only by a rescan: the system's "
             "allowance of folder watches ran out. Raise it with `sudo sysctl fs.inotify.max_user_watches=1048576` "
             "(and a line `fs.inotify.max_user_watches=1048576` in /etc/sysctl.d/ to keep it), then share the "
             "drive again",
             n.unwatched, display_path(root));
}

void watch_loop(platform::TreeNotificationReader notifications, fs::path root, fs::path withheld,
                std::shared_ptr<Broadcast<Change>> changes, std::function<bool(const fs::path&)> exists,
                std::shared_ptr<WatchProgress> progress) {
  const auto began = std::chrono::steady_clock::now();
  const auto watched = notifications.walk();
  // What changed in a folder before the walk reached it is not known: whoever listens by now looks
  // again, together with what the walk itself found.
  std::vector<platform::Notification> walked{platform::Notification::failure("the folders were being walked")};
  // Past a batch's worth it is one resynchronise whatever else is queued.
  while (walked.size() <= change_batch_limit) {
    // A deadline of now takes what is already queued without waiting for more. Whatever the cap
    // leaves in the queue goes into the first ordinary batch below.
    auto got = notifications.next(std::chrono::steady_clock::now());
    if (!got) return;  // the watcher ended during its walk
    auto* n = std::get_if<platform::Notification>(&*got);
    if (!n) break;
    tell_unwatched(*progress, *n, root);
    walked.push_back(std::move(*n));
  }
  // The failure put in front makes this exactly one resynchronise, even when the walk queued
  // nothing.
  for (auto& change : batch_changes(walked, root, withheld, exists)) changes->send(std::move(change));
  progress->watched.store(watched);
  // Set after the count, so a reader that sees the walk ended also sees how many folders are
  // watched.
  progress->walked.store(true);
  logger(server_target)
      ->info("watching {} folders of {} ({} ms)", watched, display_path(root),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  for (;;) {
    // Without a deadline this sleeps until something happens or the source ends, so an idle vault
    // costs no wakeups here.
    auto first = notifications.next(std::nullopt);
    if (!first) return;
    std::vector<platform::Notification> batch;
    if (auto* n = std::get_if<platform::Notification>(&*first)) {
      tell_unwatched(*progress, *n, root);
      batch.push_back(std::move(*n));
    }
    // The window is fixed by the first notification; later ones do not stretch it.
    auto deadline = std::chrono::steady_clock::now() + change_batch_window;
    bool gone = false;
    for (;;) {
      auto got = notifications.next(deadline);
      if (!got) {
        // The source ended within the window; what was gathered so far is still handed to the
        // broadcast before the thread returns.
        gone = true;
        break;
      }
      auto* n = std::get_if<platform::Notification>(&*got);
      if (!n) break;
      tell_unwatched(*progress, *n, root);
      batch.push_back(std::move(*n));
    }
    for (auto& change : batch_changes(batch, root, withheld, exists)) changes->send(std::move(change));
    if (gone) return;
  }
}

namespace {

std::expected<std::shared_ptr<WatchHandle>, HostError> start_watcher(const fs::path& root, platform::TreeAccess access,
                                                                     const fs::path& withheld) {
  auto changes = std::make_shared<Broadcast<Change>>(change_capacity);
  auto opened = platform::open_tree_notifications();
  if (!opened)
    return std::unexpected(HostError::bad_request(fmt::format("could not watch the drive: {}", opened.error().message())));
  // Done before the thread exists, so a folder that cannot be watched is an error to the caller
  // and changes directly in the top are queued while the walk has yet to begin.
  if (auto watched = opened->source.watch_top(root, access, withheld); !watched)
    return std::unexpected(
        HostError::bad_request(fmt::format("could not watch {}: {}", display_path(root), watched.error().message())));
  // Looked up beneath the vault as the watcher found it, never through a link on the way.
  auto exists = [root, access](const fs::path& path) { return exists_beneath(access, root, path); };
  auto progress = std::make_shared<WatchProgress>();
  try {
    // Detached, so nobody joins it: everything it uses is moved or copied in, and it ends through
    // the source, which the handle below owns. If the thread cannot be started, the source is
    // released on return.
    std::thread(watch_loop, std::move(opened->reader), root, withheld, changes, std::move(exists), progress).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        HostError::bad_request(fmt::format("could not watch the drive: failed to spawn thread: {}", e.code().message())));
  }
  return std::make_shared<WatchHandle>(root, std::move(changes), std::move(opened->source), std::move(progress));
}

}  // namespace

std::expected<std::shared_ptr<WatchHandle>, HostError> start_watcher(const Vault& vault) {
  // The watcher reaches the tree through the vault's own opens, on the host's seam, as every job does.
  const auto in = vault.inside();
  platform::TreeAccess access;
  access.open_top = [in]() -> std::expected<platform::Handle, platform::IoError> {
    auto top = in.open_watched_root();
    // The walker knows only drive errors, so any reason the root cannot be opened reaches it as a
    // missing folder.
    if (!top) return std::unexpected(platform::IoError::from_errno(ENOENT));
    return std::move(top->folder);
  };
  access.open_folder_at = [in](const platform::Handle& folder,
                               std::string_view name) -> std::expected<platform::Handle, platform::IoError> {
    auto opened = in.open_folder_at(folder, name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(opened->folder);
  };
  access.list = [in](const platform::Handle& folder) { return in.list_folder_at(folder); };
  access.look = [in](const platform::Handle& folder, std::string_view name) {
    return in.files().metadata_at(folder, name, true);
  };
  // The kernel's own file systems (proc, sysfs, ...) are left out as every job leaves them out.
  access.skip = [in](const platform::Handle& folder, const platform::Handle& opened) { return in.left_out(folder, opened); };
  return start_watcher(in.folder(), std::move(access), vault.root().withheld);
}

// Compares paths alone, not what the drive knows the folder as.
bool watches(const WatchHandle& watcher, const Vault& vault) { return watcher.root() == shown_path(vault, ""); }

void notify_change(WatchHandle& watcher, Change change) { watcher.changes().send(std::move(change)); }

Broadcast<Change>::Receiver subscribe_changes(WatchHandle& watcher) { return watcher.changes().subscribe(); }

// Returns a reference of the caller's own, so the watcher outlives the read of the slot even if it
// is replaced meanwhile. Null stands both for no watcher and for a wait that was called off.
asio::awaitable<std::shared_ptr<WatchHandle>> wait_change_sender(HostState& state) {
  auto slot = co_await state.vault.change_sender.read();
  if (!slot) co_return nullptr;  // called off: the task is ending
  co_return **slot;
}

asio::awaitable<void> publish_change(HostState& state, Change change) {
  if (auto watcher = co_await wait_change_sender(state)) notify_change(*watcher, std::move(change));
}

}  // namespace pellix::host
