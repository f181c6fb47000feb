#pragma once
// Picture sizes of library videos: measured ones from the picture-size store, else the sizes that
// file names state (1080p, 4k, 1920x1080, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/host/core/index_store.h"
#include "pellix/host/core/quality_store.h"

namespace pellix::host::media {

// The measured size, else (measured as none, or never measured) the size the name states.
std::optional<Resolution> lookup_resolution(const PictureSizes& sizes, std::string_view path, std::uint64_t size,
                                            std::int64_t added);
std::optional<Resolution> resolution_from_name(std::string_view path);
// Sets every film's and episode's resolution by lookup_resolution.
void fill_resolutions(std::vector<LibraryItem>& items, const PictureSizes& sizes);

struct SizeWanted {
  std::string key;
  std::string path;
  bool operator==(const SizeWanted&) const = default;
};

// Every film with a path and every episode, in item order; nothing filtered.
std::vector<SizeWanted> videos_needing_size(const std::vector<LibraryItem>& items);

}  // namespace pellix::host::media
