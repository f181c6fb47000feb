#pragma once
// The collections of a vault (its videos, music, photos and most recent files) and their store,
// and the filing of arrived and removed files into them between scans.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pellix/host/core/collect_store.h"

namespace pellix::host {
class Vault;
}

namespace pellix::host::media {

// The longest a list of videos, music or photos gets; `recent` holds at most this many files.
inline constexpr std::size_t collection_limit = 50000;
inline constexpr std::size_t recent_limit = 300;

// Takes the collections and advances the revision only when they differ.
bool replace_collections(Stored& stored, Collections collections, std::uint64_t now_ms);
bool replace_collections(Stored& stored, Collections collections);

// The arrived paths that are media files still there, with their size and time, in order.
std::vector<MediaFile> arrival_media_files(const std::vector<std::string>& arrived, const Vault& root);

// Files each arrival at the front of its list and of `recent`; none when not one arrived path is a
// media file that is still there.
std::optional<Collections> file_arrivals_into_collections(const std::vector<std::string>& arrived,
                                                          Collections collections, const Vault& root);

// Drops every entry that is one of the paths or lies inside one of them.
Collections remove_paths_from_collections(const Collections& collections, const std::vector<std::string>& removed);

}  // namespace pellix::host::media
