#include "pellix/host/media/thumbs.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "pellix/host/core/runtime.h"
#include "pellix/host/media/imaging.h"
#include "pellix/net/blake3.h"
#include "pellix/net/media_kind.h"
#include "pellix/platform/files.h"

namespace pellix::host::media {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> video_points = {"15%", "35%", "55%"};
constexpr std::array<std::string_view, 1> start_point = {"0"};
// As many leading zero bytes as no photo has: every format marks its start within its first few bytes.
constexpr std::size_t zero_start_bytes = 4096;

std::atomic<std::uint64_t> temporary_files{0};

// A missing or unreadable cache file, or a folder in its place, is no hit.
std::optional<std::string> read_whole(const fs::path& file) {
  auto bytes = platform::read_whole_file(file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either no file or the whole picture. Errors are ignored: the picture is answered all the same.
void store_picture(const fs::path& target, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return;
  fs::path temporary = target;
  temporary += fmt::format(".{}-{}.tmp", ::getpid(), temporary_files.fetch_add(1));
  (void)platform::replace_whole(temporary, target, bytes);
}

std::int64_t write_time_of(const fs::directory_entry& entry, std::error_code& error) {
  auto time = entry.last_write_time(error);
  if (error) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

HostError thumbnail_panicked(std::string_view failure) {
  return HostError::bad_request(fmt::format("the thumbnail panicked: {}", failure));
}

}  // namespace

std::uint32_t thumbnail_edge(std::uint32_t requested_size) {
  return requested_size >= large_edge_from ? large_edge : small_edge;
}

fs::path thumbnail_path(const fs::path& cache_folder, std::string_view request_path, std::uint64_t size,
                        std::int64_t mtime, std::uint32_t edge, const ThumbnailIdentity& identity) {
  std::string hex = net::blake3_hex(fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}.{:09}", request_path, size, mtime, edge,
                                                identity.device, identity.inode, identity.changed_seconds,
                                                identity.changed_nanos));
  return cache_folder / hex.substr(0, 2) / (hex.substr(0, 32) + ".jpg");
}

std::expected<std::string, ThumbError> make_thumbnail(const fs::path& file, const std::optional<MediaInput>& input,
                                                      std::uint32_t edge) {
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  return make_thumbnail(file, input, edge, open_mpv(), temp);
}

std::expected<std::string, ThumbError> make_thumbnail(const fs::path& file, const std::optional<MediaInput>& input,
                                                      std::uint32_t edge, const MpvApi* mpv, const fs::path& temp_folder) {
  std::string text = file.string();
  const auto kind = net::media_kind_of(text);
  if (kind != net::MediaKind::Video && kind != net::MediaKind::Image)
    return std::unexpected(ThumbError::not_media(std::move(text)));
  // The decoders and the player read the one file the host holds.
  if (kind == net::MediaKind::Video) return grab_video_frame(mpv, temp_folder, file, input, edge, video_points);
  // The decoders and then the player share one photo's time: a damaged file keeps either reading.
  PictureBudget budget;
  if (input) {
    if (Image photo = decode_photo(*input, edge, budget)) {
      if (auto bytes = encode_jpeg(photo.get())) return std::move(*bytes);
    }
    // The player reads a picture as one packet, whole, for as long as it is given.
    if (budget.spent() || budget.left() == std::chrono::steady_clock::duration::zero() ||
        static_cast<std::uint64_t>(input->size()) > picture_read_whole_bytes)
      return std::unexpected(ThumbError::failed(std::move(text)));
  }
  // A format the image decoders do not know may still be one that the player reads.
  return grab_video_frame(mpv, temp_folder, file, input, edge, start_point, budget.left());
}

std::optional<ThumbError> thumbnail_refusal(const fs::path& file, const std::optional<MediaInput>& input,
                                            const MpvApi* mpv) {
  std::string text = file.string();
  const auto kind = net::media_kind_of(text);
  if (kind != net::MediaKind::Video && kind != net::MediaKind::Image) return ThumbError::not_media(std::move(text));
  // What make_thumbnail answers for a file it cannot read.
  if (!input) return mpv ? ThumbError::failed(std::move(text)) : ThumbError::no_mpv();
  if (kind != net::MediaKind::Image) return std::nullopt;
  std::array<std::uint8_t, zero_start_bytes> head{};
  const auto got = std::min(head.size(), static_cast<std::size_t>(input->size()));
  if (!input->read_at(0, std::span(head.data(), got))) return std::nullopt;
  if (std::all_of(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(got), [](std::uint8_t c) { return c == 0; }))
    return ThumbError::failed(std::move(text));
  return std::nullopt;
}

std::vector<ThumbCacheEntry> thumbnail_cache_files(const fs::path& cache_folder) {
  std::vector<ThumbCacheEntry> files;
  std::error_code error;
  for (fs::directory_iterator it(cache_folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_directory(entry_error)) continue;
    std::error_code inner_error;
    for (fs::directory_iterator file(it->path(), inner_error); !inner_error && file != end;
         file.increment(inner_error)) {
      std::error_code time_error;
      std::int64_t written = write_time_of(*file, time_error);
      if (!time_error) files.push_back({file->path(), written});
    }
  }
  return files;
}

void prune_thumbnails(const fs::path& cache_folder, std::size_t limit) {
  std::vector<ThumbCacheEntry> files = thumbnail_cache_files(cache_folder);
  if (files.size() <= limit) return;
  sort_thumb_cache_entries(files);
  std::size_t excess = files.size() - limit;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code error;
    fs::remove(files[i].path, error);
  }
}

asio::awaitable<std::expected<std::string, HostError>> cached_thumbnail(ThumbnailCache cache,
                                                                        std::string request_path,
                                                                        std::uint64_t size, std::int64_t mtime,
                                                                        ThumbnailIdentity identity,
                                                                        std::uint32_t requested_size, fs::path file,
                                                                        MediaInput input) {
  // The blocking jobs capture by reference only (the coroutine rule in runtime.h): everything they
  // reach lives in this frame until they have ended.
  asio::thread_pool& pool = cache.pool ? *cache.pool : Runtime::shared().blocking_pool();
  std::uint32_t edge = thumbnail_edge(requested_size);
  fs::path target = thumbnail_path(cache.folder, request_path, size, mtime, edge, identity);
  auto read_cached = [&target] { return read_whole(target); };

  std::optional<std::string> hit = co_await run_blocking(pool, read_cached);
  if (hit) co_return std::move(*hit);

  // What make_thumbnail answers for a file it could not make a picture of.
  const auto could_not_make = [&file] { return HostError::not_found_sentence(ThumbError::failed(file.string()).text()); };
  // The file as the vault resolved it, not the text asked: "./a.jpg" and "a.jpg/" are one picture.
  const std::string key = fmt::format("{}:{}:{}:{}:{}.{:09}:{}", identity.device, identity.inode, size, mtime,
                                      identity.changed_seconds, identity.changed_nanos, edge);
  std::optional<ThumbnailWork::Making> making;
  while (cache.work && !making) {
    if (cache.work->failed_before(key)) co_return std::unexpected(could_not_make());
    auto turn = cache.work->take(key);
    if (auto* mine = std::get_if<ThumbnailWork::Making>(&turn)) {
      making.emplace(std::move(*mine));
      break;
    }
    // Another request makes this picture: its answer is this one's, with no permit taken for it.
    auto& waiting = std::get<ThumbnailWork::Waiting>(turn);
    // Called off, as a permit's wait below.
    const bool answered = co_await waiting.receiver.changed();
    if (!answered) co_return std::unexpected(HostError::io(std::error_code(asio::error::operation_aborted)));
    if (ThumbnailWork::Outcome outcome = waiting.receiver.borrow()) co_return *outcome;
    hit = co_await run_blocking(pool, read_cached);
    if (hit) co_return std::move(*hit);
  }
  auto answer = [&making](std::expected<std::string, HostError> reply, bool failed = false) {
    if (making) making->finish(reply, failed);
    return reply;
  };

  auto permit = co_await cache.permits->acquire(cache.owner);
  // Called off: the request ends, its device gone or its deadline passed. Any request waiting for this
  // picture makes it itself (the making ends unanswered).
  if (!permit) co_return std::unexpected(HostError::io(std::error_code(asio::error::operation_aborted)));
  // Another request may have made the picture while this one waited.
  hit = co_await run_blocking(pool, read_cached);
  if (hit) co_return answer(std::move(*hit));

  ThumbnailCache::Maker make = cache.make;
  if (!make) make = [](const fs::path& f, const MediaInput& in, std::uint32_t e) { return make_thumbnail(f, in, e); };
  auto make_picture = [&make, &file, &input, edge] { return make(file, input, edge); };
  auto made = co_await run_job(pool, make_picture, thumbnail_panicked);
  if (!made) co_return answer(std::unexpected(std::move(made.error())));
  if (!*made) {
    // Only what the file's bytes decided is remembered: a grab the player did not finish (its time ran
    // out) is tried again.
    const bool cannot_be_made = made->error().kind == ThumbError::Kind::Failed;
    co_return answer(std::unexpected(HostError::not_found_sentence(made->error().text())), cannot_be_made);
  }

  std::string picture = std::move(**made);
  auto store = [&target, &picture] { store_picture(target, picture); };
  co_await run_blocking(pool, store);
  if (cache.made->fetch_add(1) % prune_every == prune_every - 1) {
    asio::post(pool, [folder = cache.folder] { prune_thumbnails(folder); });
  }
  co_return answer(std::move(picture));
}

}  // namespace pellix::host::media
