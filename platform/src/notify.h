#pragma once
// Change notifications for a whole folder tree (inotify): every folder of the tree is watched, folders
// that appear later are watched as they appear, and what they already hold when they are found is
// reported as created. A watch that cannot be added, an overflow of the kernel's queue and folders
// that moved in ways the watcher could not follow are reported as errors, since changes may have been
// lost; the tree is then walked again so that every folder in it is watched. A drive mounted on a
// folder of the tree, or unmounted from one, is found in the mount table: that folder alone is walked
// again, what it hid (or what the drive held) no longer watched, and it is reported as modified, as a
// folder removed and made again is. A folder that shows at two places (bound there) is watched at the
// first place found.
//
// Each folder is opened beneath the one it was found in, never through a link, and watched as the
// folder it opened; a watch follows its folder across renames. Nothing is held open while idle, so the
// tree's drive can be unmounted: a folder is found again from the top by the names it has in the tree.
//
//   auto made = open_tree_notifications();            // the source and its reader
//   made->source.watch_tree(root, access);
//   std::thread([reader = std::move(made->reader)]() mutable {
//     while (auto got = reader.next(std::nullopt)) ...  // none once the source is gone
//   }).detach();

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellix/platform/files.h"
#include "pellix/platform/io_error.h"

namespace pellix::platform {

enum class NotificationKind { Created, Removed, Renamed, Modified };

struct Notification {
  std::optional<std::string> error;  // set: the source reports an error; the rest is empty
  NotificationKind kind = NotificationKind::Modified;
  std::vector<std::filesystem::path> paths;  // absolute
  // With the error: how many folders of the tree are left unwatched because the system's allowance of
  // watches (shared by every program of the user) had run out.
  std::size_t unwatched = 0;

  static Notification failure(std::string text) {
    Notification n;
    n.error = std::move(text);
    return n;
  }
  static Notification out_of_watches(std::size_t folders) {
    Notification n = failure((folders == 1 ? std::string("1 folder is") : std::to_string(folders) + " folders are") +
                             " not watched: the system's allowance of watches ran out");
    n.unwatched = folders;
    return n;
  }
};

// How the watcher reaches the tree's folders.
struct TreeAccess {
  // The top folder, opened afresh whenever a folder of the tree is to be found; an error once the
  // folder there is not the one being watched.
  std::function<std::expected<Handle, IoError>()> open_top;
  // The folder `name` in `folder`; a link or anything else that is not a folder fails.
  std::function<std::expected<Handle, IoError>(const Handle& folder, std::string_view name)> open_folder_at;
  // The entries of a folder it opened, links not followed.
  std::function<std::expected<FolderListing, IoError>(const Handle& folder)> list;
  // What `name` in `folder` is, a link followed.
  std::function<std::expected<Metadata, IoError>(const Handle& folder, std::string_view name)> look;
  // Whether the folder `opened` in `folder` is left out, with everything in it (none: nothing is).
  std::function<bool(const Handle& folder, const Handle& opened)> skip;

  // The folder at `top` for as long as that path names the folder it names now; the folders beneath
  // it by open_entry_at.
  static std::expected<TreeAccess, IoError> of_folder(const std::filesystem::path& top);
};

namespace detail {
struct NotifyShared;
}

// Owns the notifications: they end when it is destroyed, and the reader then reports the end.
class TreeNotificationSource {
public:
  TreeNotificationSource(TreeNotificationSource&&) noexcept = default;
  TreeNotificationSource& operator=(TreeNotificationSource&&) noexcept;
  ~TreeNotificationSource();

  // Watches the folder `access` opens and every folder under it, except `skip` and what lies in it
  // (when given) and the folders access.skip leaves out; notifications name them beneath `root`.
  // Fails when the top itself cannot be watched; a sub-folder that cannot be watched is reported to
  // the reader as an error.
  std::expected<void, IoError> watch_tree(const std::filesystem::path& root, TreeAccess access,
                                          const std::filesystem::path& skip = {});
  // As watch_tree, but only the top is watched here: the folders beneath it are walked by the reader,
  // on its own thread, before anything else it does, so that a tree of any size holds up nobody who
  // starts watching it. What changes in a folder before the walk has reached it is not reported.
  std::expected<void, IoError> watch_top(const std::filesystem::path& root, TreeAccess access,
                                         const std::filesystem::path& skip = {});

private:
  friend struct OpenedNotifications;
  friend std::expected<struct OpenedNotifications, IoError> open_tree_notifications();
  explicit TreeNotificationSource(std::shared_ptr<detail::NotifyShared> s) : shared_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::NotifyShared> shared_;
};

class TreeNotificationReader {
public:
  struct TimedOut {};
  TreeNotificationReader(TreeNotificationReader&&) noexcept = default;
  TreeNotificationReader& operator=(TreeNotificationReader&&) noexcept = default;
  ~TreeNotificationReader();

  // Walks the folders beneath the top when watch_top left them to the reader (next() does so too);
  // how many folders are watched then.
  std::size_t walk();
  // The next notification; TimedOut when `deadline` passed first (no deadline: waits without limit);
  // none once the source has gone.
  std::optional<std::variant<Notification, TimedOut>> next(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
  friend std::expected<struct OpenedNotifications, IoError> open_tree_notifications();
  explicit TreeNotificationReader(std::shared_ptr<detail::NotifyShared> s) : shared_(std::move(s)) {}
  bool fill(std::optional<std::chrono::steady_clock::time_point> deadline, bool& gone);
  std::shared_ptr<detail::NotifyShared> shared_;
};

struct OpenedNotifications {
  TreeNotificationSource source;
  TreeNotificationReader reader;
};

std::expected<OpenedNotifications, IoError> open_tree_notifications();

}  // namespace pellix::platform
