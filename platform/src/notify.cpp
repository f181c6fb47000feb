#include "pellix/platform/notify.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pellix::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

// How long folders the events have not accounted for wait, with nothing more coming, before the tree
// is walked again: the halves of one rename reach the queue one after the other.
constexpr auto settle_wait = std::chrono::milliseconds(50);

// `path` is `prefix` or lies inside it (component by component).
bool within(const fs::path& path, const fs::path& prefix) {
  if (prefix.empty()) return false;
  const auto& p = path.native();
  const auto& q = prefix.native();
  if (!p.starts_with(q)) return false;
  return p.size() == q.size() || q.ends_with('/') || p[q.size()] == '/';
}

std::string error_text(int number) { return std::error_code(number, std::generic_category()).message(); }

// A mount point as the mount table writes it: space, tab, line break and backslash in octal.
std::string decoded_mount_point(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4) {
      const auto octal = field.substr(i + 1, 3);
      if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mounts strictly beneath `root` in a mountinfo text, by mount id and mount point: a drive
// mounted on a folder of the tree hides the folder's own contents, and the events tell nothing of it.
std::set<std::pair<std::string, std::string>> mounts_beneath(std::string_view table, const fs::path& root) {
  std::set<std::pair<std::string, std::string>> found;
  while (!table.empty()) {
    const auto end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size() && fields.size() < 5;) {
      const auto space = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() < 5) continue;
    fs::path point = decoded_mount_point(fields[4]);
    if (point != root && within(point, root)) found.emplace(std::string(fields[0]), point.native());
  }
  return found;
}

std::string read_whole(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::expected<TreeAccess, IoError> TreeAccess::of_folder(const fs::path& top) {
  auto opened = open_folder(top);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto meta = opened->metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  TreeAccess access;
  access.open_top = [top, device = meta->device, inode = meta->inode]() -> std::expected<Handle, IoError> {
    auto folder = open_folder(top);
    if (!folder) return folder;
    auto now = folder->metadata();
    if (!now) return std::unexpected(std::move(now.error()));
    if (now->device != device || now->inode != inode) return std::unexpected(IoError::from_errno(ESTALE));
    return folder;
  };
  access.open_folder_at = [](const Handle& folder, std::string_view name) { return open_entry_at(folder, name, true); };
  access.list = [](const Handle& folder) { return FolderListing::open(folder); };
  access.look = [](const Handle& folder, std::string_view name) { return metadata_at(folder, name, true); };
  return access;
}

namespace detail {

// A watched folder, and where it is in the tree as far as the events read so far tell.
struct WatchedFolder {
  dev_t device = 0;
  ino_t inode = 0;
  int parent = -1;  // the top has none, nor has a folder moved away whose other half is due
  std::string name;
  std::unordered_map<std::string, int> children;  // the watched folders in it
  bool away = false;
};

// A folder an event named, to be watched once the folder it is in can be found.
struct Due {
  int parent;
  std::string name;
};

struct NotifyShared {
  int inotify_fd = -1;
  int wake_fd = -1;
  int mounts_fd = -1;  // the mount table, which polls as changed when a drive is mounted or unmounted
  std::atomic<bool> closed{false};

  std::mutex mutex;  // everything below, shared by the watching side and the reader
  TreeAccess access;
  fs::path root;
  fs::path skip;
  int top = -1;
  std::unordered_map<int, WatchedFolder> folders;  // by watch descriptor
  std::unordered_map<std::uint32_t, int> moving;   // cookie -> folder moved away, whose other half is due
  std::unordered_map<int, int> self_moves_due;     // folder -> moves seen in its parent, not yet by itself
  std::vector<Due> due;
  std::unordered_set<int> placed;  // folders a move put somewhere, to be found there
  bool lost = false;               // the events no longer tell where every folder is: walk the tree again
  bool walk_due = false;           // only the top is watched yet: the reader walks the rest
  std::set<std::pair<std::string, std::string>> mounts;  // beneath the root, as last read
  std::size_t unwatched_folders = 0;  // found without a watch to give them, as far as the walks know
  int quiet_settles = 0;
  std::deque<Notification> queue;

  ~NotifyShared() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (mounts_fd >= 0) ::close(mounts_fd);
  }

  // The mount points beneath the root whose mounts differ from those last read, each under none of
  // the others, so that what one mount holds is walked once.
  std::vector<fs::path> mounts_changed_locked() {
    if (mounts_fd < 0 || root.empty()) return {};
    auto now = mounts_beneath(read_whole(mounts_fd), root);
    std::vector<std::pair<std::string, std::string>> changed;
    std::set_symmetric_difference(now.begin(), now.end(), mounts.begin(), mounts.end(), std::back_inserter(changed));
    mounts = std::move(now);
    std::set<fs::path> points;
    for (auto& [id, point] : changed) points.insert(std::move(point));
    std::vector<fs::path> outermost;
    for (const auto& point : points)
      if (outermost.empty() || !within(point, outermost.back())) outermost.push_back(point);
    return outermost;
  }

  // The names from the top down to folder `wd`; none while it (or a folder above it) is moved away.
  std::optional<std::vector<const std::string*>> chain_locked(int wd) const {
    std::vector<const std::string*> names;
    for (int at = wd; at != top;) {
      auto it = folders.find(at);
      if (it == folders.end() || it->second.away || it->second.parent < 0 || names.size() > folders.size())
        return std::nullopt;
      names.push_back(&it->second.name);
      at = it->second.parent;
    }
    return std::vector<const std::string*>(names.rbegin(), names.rend());
  }

  std::optional<fs::path> path_locked(int wd) const {
    auto chain = chain_locked(wd);
    if (!chain) return std::nullopt;
    fs::path path = root;
    for (const auto* name : *chain) path /= *name;
    return path;
  }

  // Folder `wd` opened afresh from the top by its names, only while it is the folder watched there.
  std::expected<Handle, IoError> open_watched_locked(int wd) const {
    auto chain = chain_locked(wd);
    if (!chain) return std::unexpected(IoError::from_errno(ESTALE));
    auto folder = access.open_top();
    for (const auto* name : *chain) {
      if (!folder) break;
      folder = access.open_folder_at(*folder, *name);
    }
    if (!folder) return folder;
    auto meta = folder->metadata();
    if (!meta) return std::unexpected(std::move(meta.error()));
    const auto& watched = folders.at(wd);
    if (meta->device != watched.device || meta->inode != watched.inode) return std::unexpected(IoError::from_errno(ESTALE));
    return folder;
  }

  // How much of the system's allowance of watches (shared by every program of the user) one walk found.
  struct Allowance {
    bool spent = false;         // a watch was refused for want of room: the rest of the walk adds none
    std::size_t unwatched = 0;  // folders the walk left unwatched for that reason
  };

  // A watch on `folder` from the allowance: its descriptor, or -1 once the allowance is spent (or the
  // folder lies beneath one left unwatched), the folder then counted as unwatched; any other refusal
  // is the error number.
  std::expected<int, int> watch_from_allowance_locked(const Handle& folder, bool beneath_unwatched,
                                                      Allowance& allowance) {
    if (!beneath_unwatched && !allowance.spent) {
      // The watch goes on the folder that was opened, whatever its names are by now.
      const std::string opened_name = "/proc/self/fd/" + std::to_string(folder.fd());
      const int wd = ::inotify_add_watch(inotify_fd, opened_name.c_str(), watch_mask | IN_ONLYDIR);
      if (wd >= 0) return wd;
      if (errno != ENOSPC) return std::unexpected(errno);
      allowance.spent = true;
    }
    ++allowance.unwatched;
    return -1;
  }

  // Tells the reader how many folders are left without a watch once a walk has left some so.
  void tell_unwatched_locked(const Allowance& allowance, bool from_top) {
    if (allowance.unwatched == 0) return;
    // A walk from the top counts them all again; one beneath adds its own.
    unwatched_folders = from_top ? allowance.unwatched : unwatched_folders + allowance.unwatched;
    queue.push_back(Notification::out_of_watches(unwatched_folders));
  }

  // What a walk does with a folder it has opened and given a watch (or none).
  enum class Placed {
    Walk,     // its folders are walked too
    Pass,     // it and what it holds are passed over
    Refused,  // the first folder of a walk: the events read so far are behind what is on the drive
  };

  // Registers watch `wd` for folder `name` in folder `parent` (the top when -1), opened with `meta`.
  Placed place_watch_locked(int wd, int parent, const std::string& name, const Metadata& meta, bool is_first) {
    if (auto known = folders.find(wd); known != folders.end()) {
      const auto& f = known->second;
      if (f.device == meta.device && f.inode == meta.inode && !f.away && f.parent == parent && f.name == name)
        return Placed::Pass;  // watched here already
      // The same folder shows at another place of the tree too (bound there): one watch follows one
      // place, the one it was found at.
      if (f.device == meta.device && f.inode == meta.inode && open_watched_locked(wd)) return Placed::Pass;
      // Watched under another place, or the descriptor was another folder's: the events read so far
      // are behind what is on the drive. The folder an event named waits for the rest of them.
      if (is_first) return Placed::Refused;
      lost = true;
      return Placed::Pass;
    }
    if (parent == -1) {
      top = wd;
    } else {
      auto holder = folders.find(parent);
      if (holder == folders.end()) {
        ::inotify_rm_watch(inotify_fd, wd);
        return Placed::Pass;
      }
      auto& slot = holder->second.children[name];
      if (slot != 0 && slot != wd && folders.contains(slot)) lost = true;  // another folder is taken to be at this name still
      slot = wd;
    }
    folders[wd] = WatchedFolder{meta.device, meta.inode, parent, name, {}, false};
    return Placed::Walk;
  }

  static constexpr int unwatched_parent = -2;  // found beneath a folder left unwatched: walked, never watched

  // A folder a walk is to look at.
  struct WalkStep {
    int parent;
    std::shared_ptr<const Handle> in;
    std::string name;
    fs::path path;  // empty for the first: known only once its folder's place is looked up
  };

  // Lists `folder` (at `path`, watched as `wd`, -1 when unwatched) for the walk: the folders in it are
  // walked next and, with `report`, everything in it is queued as created.
  void list_for_walk_locked(const std::shared_ptr<const Handle>& folder, const fs::path& path, int wd, bool report,
                            std::vector<WalkStep>& steps) {
    auto listing = access.list(*folder);
    if (!listing) {
      // Its folders go unwatched: what changes in them from now on is not known.
      queue.push_back(Notification::failure("could not list " + path.native() + ": " + listing.error().message()));
      return;
    }
    while (auto item = listing->next()) {
      if (!*item) continue;  // gone since it was listed
      if (report) queue.push_back(Notification{std::nullopt, NotificationKind::Created, {path / (*item)->name}});
      if ((*item)->meta.folder && !(*item)->meta.link) {
        auto at = path / (*item)->name;
        steps.push_back({wd < 0 ? unwatched_parent : wd, folder, std::move((*item)->name), std::move(at)});
      }
    }
    // What it held beyond the failed read is not known, nor are the changes in it.
    if (listing->failure())
      queue.push_back(Notification::failure("could not list " + path.native() + ": " + listing->failure()->message()));
  }

  // Watches folder `name` in folder `parent` (opened as `in`), or the top when `parent` is -1, and
  // every folder under it. With `report`, everything found is queued as created (it may have
  // appeared before its folder was watched). Fails only when the first folder cannot be opened, or
  // is the top and cannot be watched. A folder that cannot be listed, or watched, is queued as an
  // error and the walk goes on with the rest; once the system's allowance of watches has run out, the
  // rest of the walk adds none and only counts the folders it leaves unwatched.
  std::expected<void, IoError> watch_folders_locked(int parent, std::shared_ptr<const Handle> in, std::string name,
                                                    bool report) {
    std::vector<WalkStep> steps{{parent, std::move(in), std::move(name), {}}};
    bool first = true;
    Allowance allowance;
    while (!steps.empty()) {
      // A tree of any size: a source that has gone need not wait for the rest of it.
      if (closed.load()) return {};
      WalkStep step = std::move(steps.back());
      steps.pop_back();
      const bool is_first = std::exchange(first, false);
      const bool is_top = step.parent == -1;
      fs::path path = std::move(step.path);
      if (is_first) {
        auto base = is_top ? std::optional<fs::path>(root) : path_locked(step.parent);
        if (!base) return std::unexpected(IoError::from_errno(ESTALE));
        path = is_top ? *base : *base / step.name;
      }
      if (within(path, skip)) continue;
      auto opened = is_top ? access.open_top() : access.open_folder_at(*step.in, step.name);
      if (!opened) {
        // Gone or replaced meanwhile: its removal or move is in the events still to come.
        if (is_first) return std::unexpected(std::move(opened.error()));
        continue;
      }
      if (!is_top && access.skip && access.skip(*step.in, *opened)) continue;
      auto folder = std::make_shared<const Handle>(std::move(*opened));
      auto meta = folder->metadata();
      if (!meta) {
        if (is_first) return std::unexpected(std::move(meta.error()));
        continue;
      }
      auto wd = watch_from_allowance_locked(*folder, step.parent == unwatched_parent, allowance);
      if (is_top && (!wd || *wd < 0)) return std::unexpected(IoError::from_errno(wd ? ENOSPC : wd.error()));
      if (!wd) {
        queue.push_back(Notification::failure("could not watch " + path.native() + ": " + error_text(wd.error())));
        continue;
      }
      if (*wd >= 0) {
        const auto placed = place_watch_locked(*wd, step.parent, step.name, *meta, is_first);
        if (placed == Placed::Refused) return std::unexpected(IoError::from_errno(ESTALE));
        if (placed == Placed::Pass) continue;
      }
      list_for_walk_locked(folder, path, *wd, report, steps);
    }
    tell_unwatched_locked(allowance, parent == -1);
    return {};
  }

  // Folder `wd` and every folder under it are no longer watched.
  void forget_locked(int wd, bool remove_watches) {
    auto it = folders.find(wd);
    if (it == folders.end()) return;
    if (it->second.parent >= 0)
      if (auto holder = folders.find(it->second.parent); holder != folders.end()) {
        auto slot = holder->second.children.find(it->second.name);
        if (slot != holder->second.children.end() && slot->second == wd) holder->second.children.erase(slot);
      }
    std::vector<int> stack{wd};
    while (!stack.empty()) {
      int at = stack.back();
      stack.pop_back();
      auto f = folders.find(at);
      if (f == folders.end()) continue;
      for (const auto& [name, child] : f->second.children) stack.push_back(child);
      if (remove_watches) ::inotify_rm_watch(inotify_fd, at);
      self_moves_due.erase(at);
      placed.erase(at);
      if (at == top) top = -1;
      folders.erase(f);
    }
    std::erase_if(moving, [&](const auto& m) { return !folders.contains(m.second); });
  }

  std::optional<int> child_locked(int wd, const std::string& name) const {
    const auto& children = folders.at(wd).children;
    auto it = children.find(name);
    if (it == children.end() || !folders.contains(it->second)) return std::nullopt;
    return it->second;
  }

  // Whether `wd` is `ancestor` or lies under it.
  bool under_locked(int wd, int ancestor) const {
    for (std::size_t steps = 0; wd >= 0 && steps <= folders.size(); ++steps) {
      if (wd == ancestor) return true;
      auto it = folders.find(wd);
      if (it == folders.end()) return false;
      wd = it->second.parent;
    }
    return false;
  }

  bool on_top_drive_locked(const WatchedFolder& folder) const {
    auto at = folders.find(top);
    return at != folders.end() && at->second.device == folder.device;
  }

  void cancel_due_locked(int wd, const std::string& name) {
    std::erase_if(due, [&](const Due& d) { return d.parent == wd && d.name == name; });
  }

  void handle_locked(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      queue.push_back(Notification::failure("the drive reported more changes than it could keep"));
      lost = true;
      return;
    }
    auto found = folders.find(event.wd);
    if (found == folders.end()) return;
    if (event.mask & IN_IGNORED) {
      forget_locked(event.wd, false);
      return;
    }
    if (event.mask & IN_UNMOUNT) {
      // The folder the drive was mounted on shows again, unwatched; the mount table tells which. A
      // folder on the top's own drive is told so only when that drive goes, the whole tree with it:
      // nothing is left to walk again, and what is mounted at the top next may be another drive that
      // shows the same numbers.
      if (event.wd != top && mounts_fd < 0 && !on_top_drive_locked(found->second)) lost = true;
      return;
    }
    if (event.mask & IN_DELETE_SELF) {
      if (event.wd != top) forget_locked(event.wd, true);
      return;
    }
    if (event.mask & IN_MOVE_SELF) {
      if (event.wd == top) return;
      auto moves = self_moves_due.find(event.wd);
      if (moves == self_moves_due.end()) {
        // Moved, but no move of it was seen in its folder: another folder was taken for it.
        lost = true;
        return;
      }
      if (--moves->second == 0) self_moves_due.erase(moves);
      // Its other half never came: it left the tree, and its watches would report what is outside.
      if (found->second.away) forget_locked(event.wd, true);
      return;
    }
    const std::string name = event.len > 0 ? std::string(event.name) : std::string();
    const auto base = path_locked(event.wd);
    const bool folder = (event.mask & IN_ISDIR) != 0 && !name.empty();
    auto add = [&](NotificationKind kind) {
      if (base) queue.push_back(Notification{std::nullopt, kind, {name.empty() ? *base : *base / name}});
    };
    if (event.mask & IN_CREATE) {
      add(NotificationKind::Created);
      if (folder) due.push_back({event.wd, name});
    } else if (event.mask & IN_DELETE) {
      add(NotificationKind::Removed);
      if (folder) {
        cancel_due_locked(event.wd, name);
        if (auto child = child_locked(event.wd, name)) forget_locked(*child, true);
      }
    } else if (event.mask & IN_MOVED_FROM) {
      add(NotificationKind::Renamed);
      if (folder) {
        cancel_due_locked(event.wd, name);
        if (auto child = child_locked(event.wd, name)) {
          folders.at(event.wd).children.erase(name);
          auto& moved = folders.at(*child);
          moved.away = true;
          moved.parent = -1;
          moving[event.cookie] = *child;
          ++self_moves_due[*child];
        }
      }
    } else if (event.mask & IN_MOVED_TO) {
      add(NotificationKind::Renamed);
      if (folder) {
        auto from = moving.find(event.cookie);
        if (from == moving.end()) {
          due.push_back({event.wd, name});
          return;
        }
        const int moved = from->second;
        moving.erase(from);
        if (under_locked(event.wd, moved)) {
          lost = true;
          forget_locked(moved, true);
          return;
        }
        // A folder it replaced is gone.
        if (auto replaced = child_locked(event.wd, name); replaced && *replaced != moved) forget_locked(*replaced, true);
        auto& f = folders.at(moved);
        f.away = false;
        f.parent = event.wd;
        f.name = name;
        folders.at(event.wd).children[name] = moved;
        placed.insert(moved);
      }
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
      add(NotificationKind::Modified);
    }
  }

  bool unsettled_locked() const {
    return lost || !due.empty() || !placed.empty() || !moving.empty() || !self_moves_due.empty();
  }

  // Watches the folders the events named and finds the moved ones where the events put them, as far
  // as the drive lets now; the rest waits for more events.
  void settle_locked() {
    std::vector<Due> waiting;
    for (auto& d : std::exchange(due, {})) {
      if (!folders.contains(d.parent)) continue;  // gone, and everything in it
      auto in = open_watched_locked(d.parent);
      if (in && watch_folders_locked(d.parent, std::make_shared<const Handle>(std::move(*in)), d.name, true)) continue;
      waiting.push_back(std::move(d));
    }
    due.insert(due.begin(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    std::erase_if(placed, [&](int wd) { return !folders.contains(wd) || open_watched_locked(wd).has_value(); });
  }

  // A mount at `point` has come or gone, and the folder there is another: what was watched there
  // (hidden now, or a drive that left, whose folders may live on elsewhere) is no longer watched, the
  // folder now there is walked alone, and it is told as modified, as a folder removed and made again
  // is. Where the tree does not reach (left out, unwatched) nothing is done.
  void remount_locked(const fs::path& point) {
    if (top < 0 || within(point, skip)) return;
    std::vector<std::string> names;
    for (const auto& part : point.lexically_relative(root)) names.push_back(part.native());
    if (names.empty() || names.front() == "..") return;
    int parent = top;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      auto child = child_locked(parent, names[i]);
      if (!child) {
        // Not known yet to be there, while folders are on the move: only a walk can tell.
        if (unsettled_locked()) lost = true;
        return;
      }
      parent = *child;
    }
    const std::string& name = names.back();
    if (auto was = child_locked(parent, name)) forget_locked(*was, true);
    auto in = open_watched_locked(parent);
    auto base = path_locked(parent);
    if (!in || !base) {
      lost = true;  // the folder it is in has moved on since the events read so far
      return;
    }
    (void)watch_folders_locked(parent, std::make_shared<const Handle>(std::move(*in)), name, false);
    queue.push_back(Notification{std::nullopt, NotificationKind::Modified, {*base / name}});
  }

  // Walks the whole tree again, keeping the watches of the folders it finds and removing the others,
  // and tells the reader that changes may have been missed.
  void rewalk_locked() {
    auto old = std::move(folders);
    const int old_top = top;
    folders.clear();
    top = -1;
    moving.clear();
    self_moves_due.clear();
    due.clear();
    placed.clear();
    lost = false;
    quiet_settles = 0;
    queue.push_back(Notification::failure("folders changed faster than they could be followed"));
    if (!watch_folders_locked(-1, nullptr, {}, false)) {
      // The top cannot be found (its drive has gone, say): what was watched stays as it was.
      folders = std::move(old);
      top = old_top;
      return;
    }
    for (const auto& [wd, f] : old)
      if (!folders.contains(wd)) ::inotify_rm_watch(inotify_fd, wd);
  }

  // The walk beneath the top that watch_top left to the reader.
  std::size_t first_walk_locked() {
    walk_due = false;
    auto old = std::move(folders);
    const int old_top = top;
    folders.clear();
    top = -1;
    if (!watch_folders_locked(-1, nullptr, {}, false)) {
      // The top cannot be found (its drive has gone, say): nothing beneath it is watched.
      folders = std::move(old);
      top = old_top;
      queue.push_back(Notification::failure("the folders of " + root.native() + " could not be walked"));
      return folders.size();
    }
    for (const auto& [wd, f] : old)
      if (!folders.contains(wd)) ::inotify_rm_watch(inotify_fd, wd);
    return folders.size();
  }

  bool nothing_queued() const {
    int waiting = 0;
    return ::ioctl(inotify_fd, FIONREAD, &waiting) == 0 && waiting == 0;
  }
};

}  // namespace detail

std::expected<OpenedNotifications, IoError> open_tree_notifications() {
  auto shared = std::make_shared<detail::NotifyShared>();
  shared->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (shared->inotify_fd < 0) return std::unexpected(IoError::last());
  shared->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared->wake_fd < 0) return std::unexpected(IoError::last());
  // Without it, mounts in the tree go unnoticed until something else makes the tree walked again.
  shared->mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  return OpenedNotifications{TreeNotificationSource(shared), TreeNotificationReader(shared)};
}

TreeNotificationSource& TreeNotificationSource::operator=(TreeNotificationSource&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

TreeNotificationSource::~TreeNotificationSource() { close(); }

void TreeNotificationSource::close() {
  if (!shared_) return;
  shared_->closed.store(true);
  std::uint64_t one = 1;
  (void)::write(shared_->wake_fd, &one, sizeof one);
  shared_.reset();
}

std::expected<void, IoError> TreeNotificationSource::watch_tree(const fs::path& root, TreeAccess access,
                                                               const fs::path& skip) {
  std::lock_guard lock(shared_->mutex);
  shared_->access = std::move(access);
  shared_->root = root;
  shared_->skip = skip;
  shared_->mounts_changed_locked();
  return shared_->watch_folders_locked(-1, nullptr, {}, false);
}

std::expected<void, IoError> TreeNotificationSource::watch_top(const fs::path& root, TreeAccess access,
                                                              const fs::path& skip) {
  std::lock_guard lock(shared_->mutex);
  shared_->access = std::move(access);
  shared_->root = root;
  shared_->skip = skip;
  shared_->mounts_changed_locked();
  auto top = shared_->access.open_top();
  if (!top) return std::unexpected(std::move(top.error()));
  auto meta = top->metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  const std::string opened_name = "/proc/self/fd/" + std::to_string(top->fd());
  int wd = ::inotify_add_watch(shared_->inotify_fd, opened_name.c_str(), watch_mask | IN_ONLYDIR);
  if (wd < 0) return std::unexpected(IoError::last());
  shared_->top = wd;
  shared_->folders[wd] = detail::WatchedFolder{meta->device, meta->inode, -1, {}, {}, false};
  shared_->walk_due = true;
  return {};
}

TreeNotificationReader::~TreeNotificationReader() = default;

std::size_t TreeNotificationReader::walk() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->walk_due) return shared_->first_walk_locked();
  return shared_->folders.size();
}

bool TreeNotificationReader::fill(std::optional<std::chrono::steady_clock::time_point> deadline, bool& gone) {
  bool unsettled = false;
  {
    std::lock_guard lock(shared_->mutex);
    unsettled = shared_->unsettled_locked();
  }
  // Unsettled folders are looked at again soon, whether or not more events come.
  auto until = deadline;
  if (unsettled) {
    auto soon = std::chrono::steady_clock::now() + settle_wait;
    if (!until || soon < *until) until = soon;
  }
  pollfd fds[3] = {{shared_->inotify_fd, POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}, {shared_->mounts_fd, POLLPRI, 0}};
  timespec wait{};
  timespec* wait_for = nullptr;
  if (until) {
    auto left = *until - std::chrono::steady_clock::now();
    if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    wait_for = &wait;
  }
  int ready = ::ppoll(fds, shared_->mounts_fd >= 0 ? 3 : 2, wait_for, nullptr);
  if (shared_->closed.load() || (ready > 0 && (fds[1].revents & POLLIN))) {
    gone = true;
    return false;
  }
  if (ready < 0 || (ready == 0 && !unsettled)) return false;  // the deadline passed (or a signal came)

  std::lock_guard lock(shared_->mutex);
  const auto queued = shared_->queue.size();
  // A drive mounted or unmounted beneath the root: only the folder it is on is walked again.
  if (ready > 0 && (fds[2].revents & (POLLPRI | POLLERR)))
    for (const auto& point : shared_->mounts_changed_locked()) shared_->remount_locked(point);
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t got = ::read(shared_->inotify_fd, buffer, sizeof buffer);
    if (got <= 0) return true;
    for (ssize_t at = 0; at < got;) {
      // The kernel keeps every record aligned for inotify_event.
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      shared_->handle_locked(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    shared_->quiet_settles = 0;
  }
  if (shared_->unsettled_locked()) {
    shared_->settle_locked();
    // With every event read and a while gone by, what is still unsettled is not in the events: only
    // a walk can tell.
    if (shared_->unsettled_locked() && shared_->nothing_queued() && ++shared_->quiet_settles >= 2) shared_->rewalk_locked();
  }
  return ready > 0 || shared_->queue.size() != queued;
}

std::optional<std::variant<Notification, TreeNotificationReader::TimedOut>> TreeNotificationReader::next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (shared_->closed.load()) return std::nullopt;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->walk_due) shared_->first_walk_locked();
      if (!shared_->queue.empty()) {
        Notification n = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return n;
      }
    }
    bool gone = false;
    bool read_some = fill(deadline, gone);
    if (gone) return std::nullopt;
    if (!read_some) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return TimedOut{};
    }
  }
}

}  // namespace pellix::platform
