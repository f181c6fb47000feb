/*
 * Turns changes seen in the vault into updates of the library, and finds the subtitles that belong
 * to a video. classify_arrival sorts changes into a batch of arrived paths, removed paths and a
 * rescan flag. update_changed_paths takes a list of paths and merges the videos among them into
 * the existing items without a full scan. Both it and find_subtitles_for look for subtitles near
 * the video through sidecar_subtitle_files, and combine those with an index that the caller
 * supplies.
 */
#include <algorithm>

#include "pellix/catalog/catalog.h"
#include "pellix/host/core/media_text.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/subs.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/host/vault/watch.h"
#include "pellix/net/media_kind.h"
#include "pellix/platform/attributes.h"

namespace pellix::host::media {

namespace {

// The video test looks at the last name alone, while the media kind is asked for the whole path.
bool is_media_path(std::string_view path) {
  return is_video_name(last_name(path)) || net::media_kind_of(path) != net::MediaKind::Other;
}

// Stands in for "may be a folder", because a change carries just a path. "Films/New" passes;
// "Films/Season.1" and ".hidden" do not.
bool is_dotless(std::string_view path) { return last_name(path).find('.') == std::string_view::npos; }

// Keeps the order of first arrival, at the cost of a linear search for each path.
void add_once(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

// The subtitle files of one listed folder; its subtitle folders go to `folders` when given.
void subtitle_files_in(const Vault& root, const std::string& folder, std::vector<std::string>& found,
                       std::vector<std::string>* folders) {
  // A folder that cannot be listed adds nothing, so one unreadable folder does not stop the
  // search.
  auto listing = root.list(folder);
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (entry.kind == EntryKind::File) {
      if (is_subtitle_file(entry.name)) found.push_back(join_path(folder, entry.name));
    } else if (folders && is_subtitle_folder(entry.name)) {
      folders->push_back(join_path(folder, entry.name));
    }
  }
}

}  // namespace

// Changes add up in the batch: the rescan flag is set here and never cleared.
void classify_arrival(ArrivalBatch& batch, const Change& change) {
  switch (change.kind) {
    case Change::Kind::Created: {
      if (in_system_folder(change.path)) return;
      if (is_media_path(change.path)) add_once(batch.arrived, change.path);
      else if (is_dotless(change.path)) batch.rescan = true;  // a new folder, or a file without an extension
      return;
    }
    case Change::Kind::Removed: {
      if (in_system_folder(change.path)) return;
      if (!is_media_path(change.path) && !is_dotless(change.path)) return;
      batch.removed.push_back(change.path);
      // A removed photo or song is filed as it is; a removed video or folder needs a scan.
      if (is_video_name(last_name(change.path)) || is_dotless(change.path)) batch.rescan = true;
      return;
    }
    // A rename is treated as a removal of the old path and an arrival of the new one, each judged
    // on its own. "a.jpg" to "b.jpg" fills both lists without a rescan; "a.mkv" to "b.mkv" also
    // asks for one, because a video left its old path.
    case Change::Kind::Renamed: {
      bool to_counts = !in_system_folder(change.to);
      bool from_counts = !in_system_folder(change.from);
      if (to_counts && is_media_path(change.to)) add_once(batch.arrived, change.to);
      if (from_counts && (is_media_path(change.from) || is_dotless(change.from))) batch.removed.push_back(change.from);
      if (from_counts && (is_video_name(last_name(change.from)) || is_dotless(change.from))) batch.rescan = true;
      if (to_counts && is_dotless(change.to)) batch.rescan = true;
      return;
    }
    case Change::Kind::Resynchronise: batch.rescan = true; return;
    case Change::Kind::Modified:
    case Change::Kind::LibraryChanged: return;
  }
}

std::optional<std::vector<LibraryItem>> update_changed_paths(const std::vector<LibraryItem>& items,
                                                             const Vault& root,
                                                             const std::vector<std::string>& paths,
                                                             const catalog::Catalog* catalog,
                                                             const SubtitleIndex& stored_subtitles) {
  // Rebuilding the grouping from the present items lets a new file join a title that is already
  // there.
  GroupingState state = grouping_from_items(items);
  bool merged = false;
  for (const auto& path : paths) {
    if (platform::is_upload_part_name(last_name(path)) || in_system_folder(path) || root.probe(path)) continue;
    auto entry = root.stat(path);
    // Small files are passed over, as are folders and paths that can no longer be read.
    if (!entry || entry->kind != EntryKind::File || entry->size < candidate_min_size) continue;
    auto parsed = parse_media_path(path);
    if (!parsed) continue;
    auto judged = judge_guess(*parsed, catalog);
    if (!judged) continue;
    // Subtitles beside the video are looked up afresh for each path; the stored index is the
    // second source.
    SubtitleIndex near = index_subtitle_files(sidecar_subtitle_files(root, path));
    const SubtitleIndex* indexes[] = {&near, &stored_subtitles};
    merge_guess(state, make_candidate(path, std::move(*judged), entry->size, entry->mtime),
                subtitles_for_video(path, indexes));
    merged = true;
  }
  if (!merged) return std::nullopt;
  std::vector<LibraryItem> updated = build_items(std::move(state));
  // No value means there is nothing to save, either because no path qualified or because merging
  // gave the same items.
  if (updated == items) return std::nullopt;
  return updated;
}

// Looks beside the video, then in the subtitle folders there, then in the folders directly inside
// those, and no deeper. For "Films/a.mkv" the search starts in "Films"; a video at the top level
// starts from the empty path.
std::vector<std::string> sidecar_subtitle_files(const Vault& root, std::string_view video_path) {
  auto slash = video_path.rfind('/');
  std::string folder(slash == std::string_view::npos ? std::string_view{} : video_path.substr(0, slash));
  std::vector<std::string> found, subtitle_folders;
  subtitle_files_in(root, folder, found, &subtitle_folders);
  for (const auto& subtitle_folder : subtitle_folders) {
    std::vector<std::string> inner;
    auto listing = root.list(subtitle_folder);
    if (!listing) continue;
    for (const auto& entry : *listing) {
      if (entry.kind == EntryKind::File) {
        if (is_subtitle_file(entry.name)) found.push_back(join_path(subtitle_folder, entry.name));
      } else {
        // Any folder inside a subtitle folder is taken, whatever its name.
        inner.push_back(join_path(subtitle_folder, entry.name));
      }
    }
    // The null argument stops the descent at this level.
    for (const auto& inside : inner) subtitle_files_in(root, inside, found, nullptr);
  }
  return found;
}

SubtitleChoice find_subtitles_for(std::string_view video_path, const Vault& root, const SubtitleIndex& shared) {
  SubtitleIndex near = index_subtitle_files(sidecar_subtitle_files(root, video_path));
  const SubtitleIndex* indexes[] = {&near, &shared};
  SubtitleChoice choice;
  choice.tracks = subtitles_for_video(video_path, indexes);
  // Paths already chosen as tracks are handed on so that the list of others can leave them out.
  std::vector<std::string> taken;
  for (const auto& track : choice.tracks) taken.push_back(track.path);
  std::vector<std::string> others = other_subtitles(near, video_path, taken, other_subtitles_limit);
  // Files near the video come first, and the shared index just fills the places left up to the
  // limit. A file can be in both indexes, hence the search before adding.
  for (auto& path : other_subtitles(shared, video_path, taken, other_subtitles_limit)) {
    if (others.size() >= other_subtitles_limit) break;
    if (std::find(others.begin(), others.end(), path) == others.end()) others.push_back(std::move(path));
  }
  for (auto& path : others) {
    // The label is copied out before the path it comes from is moved away.
    std::string label(last_name(path));
    choice.others.push_back({std::move(path), std::move(label)});
  }
  return choice;
}

}  // namespace pellix::host::media
