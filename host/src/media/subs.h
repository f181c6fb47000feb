#pragma once
// The subtitles store: an index of the vault's subtitle files from the last full scan, shared by
// reference and never changed once built.

#include <memory>
#include <string>
#include <vector>

namespace pellix::host::media {

struct SubtitleIndex {
  std::vector<std::string> paths;  // share-relative
};

std::shared_ptr<const SubtitleIndex> new_subtitles_store();

}  // namespace pellix::host::media
