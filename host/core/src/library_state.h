#pragma once
// The library part of the host state: the media index and the stores and work that keep it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/quality_store.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/thumbnail_work.h"
#include "pellix/host/core/traffic.h"
#include "pellix/json/store.h"

namespace pellix::host {

class HostState;
namespace media {
struct SubtitleIndex;
}

// When the last library scan ended and how long it took.
struct ScanClock {
  MonotonicTime ended;
  std::chrono::nanoseconds took{0};
};

// The collections part: the record of the collections file with its revision, and the file it
// belongs to (none: no vault chosen), swapped together as a PerVault store is.
struct CollectionsState : Stored {
  std::optional<std::filesystem::path> file;
};

struct LibraryPart {
  Guarded<Library> index{"library lock"};
  Guarded<CollectionsState> collections{"collections lock"};
  Guarded<PictureSizes> picture_sizes{"measured lock"};
  Guarded<std::shared_ptr<const media::SubtitleIndex>> subtitles{"subtitles lock"};
  Guarded<std::vector<std::string>> arrivals{"arrivals lock"};
  Guarded<std::optional<ScanClock>> scan_clock{"scan clock"};
  AsyncSemaphore thumbnail_permits{thumbnails_at_once, thumbnail_permits_kept};
  std::atomic<std::uint64_t> thumbnails_made{0};
  ThumbnailWork thumbnail_work;
  std::atomic<bool> sizing{false};
  std::atomic<bool> scanning{false};
  std::atomic<bool> scan_again{false};
  // The scan itself; the library scan task runs it between its flag handling.
  std::function<asio::awaitable<void>(std::shared_ptr<HostState>)> scan_pass;

  json::StoreSaver index_saves;
  json::StoreSaver collections_saves;
  json::StoreSaver picture_sizes_saves;
};

}  // namespace pellix::host
