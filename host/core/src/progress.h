#pragma once
// Watch progress per viewer: recording, forgetting and listing positions in the store.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/parties.h"
#include "pellix/host/core/progress_store.h"

namespace pellix::host {

// Viewer keys that stand for someone real: the profiles and the paired devices' current keys.
using ViewerKeys = std::set<std::string, std::less<>>;

// Records the report for the viewer with `updatedAt` = now. Empty paths are ignored, fraction is kept
// to 0..1, position and duration to 0 or more; a report without a duration does not replace a stored
// position that has one and got further; a viewer keeps its newest 2000 positions. A new viewer first
// makes room among at most 64: the viewer whose newest report is oldest goes (ties: the smaller key),
// but never one of `kept`; when only those are left the new viewer is added all the same (real
// viewers are few: the profiles and the paired devices). Past `most_bytes` of the file as written, the
// party holding most (a device with the profiles it made, `makers`) gives up first, its viewer holding
// most its oldest first, never the report: a party holding no more than an even share of the bound
// is never cut while another holds more. What the store holds is kept counted as positions come and
// go, so a report costs what its own position costs; a cut sorts only the positions of those that give.
void store_watched(Progress& store, std::string_view viewer, Watched report, std::int64_t now,
                   const ViewerKeys& kept = {}, std::uint64_t most_bytes = progress_store_bytes,
                   const ProfileMakers& makers = {});
// Counts a store afresh (one read from a file) and cuts it past `most_bytes` as store_watched cuts it;
// how many positions went.
std::size_t keep_progress_within(Progress& store, std::uint64_t most_bytes = progress_store_bytes,
                                 const ProfileMakers& makers = {});
bool forget_progress(Progress& store, std::string_view viewer, std::string_view path);
// Drops the viewer's whole history; whether it had one.
bool forget_viewer(Progress& store, std::string_view viewer);
// Newest first; equal times by path.
std::vector<Watched> list_progress(const Progress& store, std::string_view viewer);
// Deletes the per-device progress files from before profiles ("progress-*.json", "progress-*.bak").
std::size_t clear_legacy_progress(const std::filesystem::path& data_dir);

}  // namespace pellix::host
