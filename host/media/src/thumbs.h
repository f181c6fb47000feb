#pragma once
// Thumbnails of the vault's photos and videos, made once and kept in the "thumbs" cache folder
// beside "host.json". Photos are decoded by libvips; videos, and photos that libvips cannot read,
// go through libmpv. At most two pictures are made at once (the host's picture permits) and the
// cache is trimmed to 40,000 files after every 500 pictures made.
//
// Logs under "pellix_host::media::thumbs".

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/order.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/thumbnail_work.h"
#include "pellix/host/media/mpv.h"

namespace pellix::host::media {

inline constexpr std::uint32_t small_edge = 320;
inline constexpr std::uint32_t large_edge = 1600;
inline constexpr std::uint32_t large_edge_from = 481;  // a requested size from which the large edge is used
inline constexpr std::size_t thumbnail_cache_limit = 40000;
inline constexpr std::uint64_t prune_every = 500;  // pictures made between two trims
inline constexpr std::string_view thumbs_folder_name = "thumbs";

// 1600 for a requested size of 481 or more, else 320.
std::uint32_t thumbnail_edge(std::uint32_t requested_size);

// What tells the file a picture is made of from any other that comes to lie at its path with its size
// and modification time (both of which an upload sets): the opened file's device and inode, and when
// its inode last changed, which no device can set.
struct ThumbnailIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanos = 0;
};

// The cache file of one picture: BLAKE3 of "{path}\n{size}\n{mtime}\n{edge}\n{device}\n{inode}\n{changed}"
// (the change time as seconds, a dot and nine digits of nanoseconds) in hex, the first two digits
// naming the subfolder and the first 32 the file ("{32 digits}.jpg").
std::filesystem::path thumbnail_path(const std::filesystem::path& cache_folder, std::string_view request_path,
                                     std::uint64_t size, std::int64_t mtime, std::uint32_t edge,
                                     const ThumbnailIdentity& identity);

// The picture of one file, by its kind: a video through libmpv at 15%, 35% and 55%; a photo through
// libvips, else through libmpv at its start, but for a photo that libvips gave up on for its time or
// size (`PictureBudget`): that one fails. The kind comes from `file`'s name, and failures name it;
// what is read is `input`, the file the vault found there and holds open, so that a name swapped
// meanwhile changes nothing read (none: nothing readable was found there). Without `mpv` and
// `temp_folder`, the process's player and the system's temporary folder.
std::expected<std::string, ThumbError> make_thumbnail(const std::filesystem::path& file,
                                                      const std::optional<MediaInput>& input, std::uint32_t edge);
std::expected<std::string, ThumbError> make_thumbnail(const std::filesystem::path& file,
                                                      const std::optional<MediaInput>& input, std::uint32_t edge,
                                                      const MpvApi* mpv, const std::filesystem::path& temp_folder);

// What making the picture can only end in, told without making it, so that no permit is held for it:
// a file that is neither a video nor a photo, nothing readable, or a photo that starts with zero bytes
// where every picture format has its mark (a preallocated or sparse file), which no reader the host
// allows would take. None: the picture is to be made.
std::optional<ThumbError> thumbnail_refusal(const std::filesystem::path& file, const std::optional<MediaInput>& input,
                                            const MpvApi* mpv);

// Every file inside the cache's subfolders with its last-write time (files lying directly in the
// cache folder are not cache files). Unreadable entries and folders yield nothing.
std::vector<ThumbCacheEntry> thumbnail_cache_files(const std::filesystem::path& cache_folder);

// Deletes the oldest files beyond `limit` (ties by path); errors are ignored.
void prune_thumbnails(const std::filesystem::path& cache_folder, std::size_t limit = thumbnail_cache_limit);

// What picture making needs of the host: the cache folder, the shared permits and whose request it
// is (the permits' owner), the count of pictures made and the pool the blocking work runs on.
struct ThumbnailCache {
  using Maker = std::function<std::expected<std::string, ThumbError>(const std::filesystem::path&, const MediaInput&,
                                                                      std::uint32_t)>;

  std::filesystem::path folder;
  AsyncSemaphore* permits = nullptr;
  std::atomic<std::uint64_t>* made = nullptr;
  asio::thread_pool* pool = nullptr;
  Maker make;  // empty: make_thumbnail
  std::string owner;  // the asking device's, so that one device does not hold every permit
  ThumbnailWork* work = nullptr;  // none: nothing is shared between requests or remembered
};

// The picture of a vault file whose opened file gave `size`, `mtime` and `identity`: read from the cache, else
// made under a permit and stored (a temporary file renamed into place, so a torn file is never
// served). A picture that cannot be made is NotFound with the reason; a failure inside the picture
// work is BadRequest "the thumbnail panicked: {}". With `work`, requests for the same picture at once
// (the same file, by `identity`, `size` and `mtime`, and the same edge, however its path was spelled)
// wait for the one making it and take its answer, and a picture whose file could not be decoded is
// answered so at once, without a permit, while its file stays as it was (one that only ran out of its
// time is tried again). `input` is what is read, as for make_thumbnail: the same file that `size` and
// `mtime` describe.
asio::awaitable<std::expected<std::string, HostError>> cached_thumbnail(ThumbnailCache cache,
                                                                        std::string request_path,
                                                                        std::uint64_t size, std::int64_t mtime,
                                                                        ThumbnailIdentity identity,
                                                                        std::uint32_t requested_size,
                                                                        std::filesystem::path file, MediaInput input);

}  // namespace pellix::host::media
