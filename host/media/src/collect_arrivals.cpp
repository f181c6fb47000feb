#include "pellix/host/media/collect.h"

#include <algorithm>

#include "pellix/host/core/media_text.h"
#include "pellix/host/core/state.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/parse.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/media_kind.h"
#include "pellix/platform/attributes.h"

namespace pellix::host::media {

namespace {

// Puts the file first, drops an older entry of the same path and cuts the list to its limit.
void file_at_front(std::vector<MediaFile>& list, MediaFile file, std::size_t limit) {
  std::erase_if(list, [&](const MediaFile& f) { return f.path == file.path; });
  list.insert(list.begin(), std::move(file));
  if (list.size() > limit) list.resize(limit);
}

}  // namespace

std::vector<MediaFile> arrival_media_files(const std::vector<std::string>& arrived, const Vault& root) {
  std::vector<MediaFile> files;
  for (const auto& path : arrived) {
    // The tests on the text come first, the two that touch the disk last.
    if (platform::is_upload_part_name(last_name(path)) || in_system_folder(path)) continue;
    if (net::media_kind_of(path) == net::MediaKind::Other) continue;
    if (root.probe(path)) continue;
    auto entry = root.stat(path);
    if (!entry || entry->kind != EntryKind::File) continue;
    files.push_back(MediaFile{path, entry->size, entry->mtime, std::nullopt, std::nullopt});
  }
  return files;
}

std::optional<Collections> file_arrivals_into_collections(const std::vector<std::string>& arrived,
                                                          Collections collections, const Vault& root) {
  std::vector<MediaFile> files = arrival_media_files(arrived, root);
  if (files.empty()) return std::nullopt;
  for (auto& file : files) {
    std::vector<MediaFile>* list = &collections.videos;
    MediaFile entry = file;
    switch (net::media_kind_of(file.path)) {
      case net::MediaKind::Audio: list = &collections.music; break;
      case net::MediaKind::Image: {
        list = &collections.photos;
        // Only a regular file is read, through the file opened here, whatever has its name meanwhile.
        if (auto found = root.find(file.path, LastLink::Follow)) {
          if (auto opened = root.open_regular(*found)) {
            if (auto input = MediaInput::of(std::move(*opened))) {
              if (auto size = image_dimensions(*input)) {
                entry.width = size->width;
                entry.height = size->height;
              }
            }
          }
        }
        break;
      }
      default: break;
    }
    file_at_front(*list, std::move(entry), collection_limit);
    file_at_front(collections.recent, std::move(file), recent_limit);
  }
  return collections;
}

}  // namespace pellix::host::media
