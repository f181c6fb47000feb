// The library and media kinds: thin steps between a device's request and the host's library,
// collections, posters, thumbnails, watch progress, stars and subtitles. Pictures are sent as they
// are and, like the lists, are not counted as the device's traffic.

#include <fmt/format.h>

#include "pellix/host/core/stars.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/library.h"
#include "pellix/host/media/thumbs.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/resolve.h"
#include "pellix/host/vault/share_paths.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/framing.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

namespace {

asio::awaitable<Handled> send_picture(DeviceStream& stream, const std::string& bytes) {
  auto sent = co_await net::write_reply_frame(stream, std::string_view(bytes));
  if (!sent) co_return std::unexpected(HostError::net(std::move(sent.error())));
  co_return Handled{};
}

// The vault file a picture is made of, found beneath the vault and held open while the picture is
// made, so that the cache key (its size and time, read from the open file) and the bytes decoded are
// one file whatever is renamed meanwhile.
struct ThumbnailSource {
  std::filesystem::path file;  // where it was found: its kind, and what failures name
  std::optional<media::MediaInput> input;  // none: nothing readable is there (a folder, a FIFO, a device)
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  media::ThumbnailIdentity identity;
  std::optional<media::ThumbError> refusal;  // what making its picture can only end in
};

std::expected<ThumbnailSource, HostError> find_thumbnail_source(const Vault& vault, std::string_view path) {
  auto found = vault.find(path, LastLink::Follow);
  if (!found) return std::unexpected(std::move(found.error()));
  auto meta = found->entry.metadata();
  if (!meta) return std::unexpected(io_error_to_host_error(path, meta.error()));
  ThumbnailSource source;
  source.file = shown_path(vault, found->share);
  if (meta->regular) {
    // A file that cannot be opened, or was swapped for a link meanwhile, is nothing to read.
    if (auto file = vault.open_regular(*found)) {
      if (auto opened = file->metadata()) {
        source.size = opened->size;
        source.mtime = seconds_toward_zero(opened->mtime_seconds, opened->mtime_nanos);
        source.identity = {static_cast<std::uint64_t>(opened->device), static_cast<std::uint64_t>(opened->inode),
                           opened->ctime_seconds, opened->ctime_nanos};
        source.input = media::MediaInput::of(std::move(*file));
      }
    }
  }
  source.refusal = media::thumbnail_refusal(source.file, source.input, media::open_mpv());
  return source;
}

// The picture of a vault file, from the cache or made under a picture permit taken for `device`.
asio::awaitable<std::expected<std::string, HostError>> serve_thumbnail(const HostRef& host, std::string path,
                                                                       std::uint32_t size, std::string device) {
  auto vault = co_await require_vault(*host);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  // Named: the coroutine rule in runtime.h.
  auto job = [vault = *vault, path] { return find_thumbnail_source(vault, path); };
  auto source = co_await run_job(*host, std::move(job));
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (!*source) co_return std::unexpected(std::move(source->error()));
  auto& found = **source;
  // Nothing is read from the cache for it: no picture of it was ever stored.
  if (found.refusal) co_return std::unexpected(HostError::not_found_sentence(found.refusal->text()));
  media::ThumbnailCache cache;
  cache.folder = data_dir(*host) / media::thumbs_folder_name;
  cache.permits = &host->library.thumbnail_permits;
  cache.made = &host->library.thumbnails_made;
  cache.work = &host->library.thumbnail_work;
  cache.pool = &host->blocking;
  cache.owner = std::move(device);
  co_return co_await media::cached_thumbnail(std::move(cache), std::move(path), found.size, found.mtime,
                                             found.identity, size, found.file, std::move(*found.input));
}

HostError subtitles_panicked(std::string_view failure) {
  return HostError::bad_request(fmt::format("subtitle matching panicked: {}", failure));
}

// The video's tracks and the other subtitle files near it.
asio::awaitable<std::expected<media::SubtitleChoice, HostError>> lookup_subtitles(const HostRef& host,
                                                                                  std::string path) {
  auto vault = co_await vault_served(*host);
  if (!vault) co_return std::unexpected(HostError::unavailable("no drive is being served"));
  // The path is resolved on the blocking pool too: a drive that sleeps must not stall the workers.
  auto job = [path = std::move(path), vault,
              shared = subtitles_store(*host)]() -> std::expected<media::SubtitleChoice, HostError> {
    if (auto found = vault->find(path, LastLink::Follow); !found) return std::unexpected(std::move(found.error()));
    return media::find_subtitles_for(path, *vault, *shared);
  };
  auto found = co_await run_job(host->blocking, std::move(job), subtitles_panicked);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return std::move(*found);
}

// A path no share path can be is refused as every kind refuses it, before a store holds it.
std::expected<void, HostError> within_share_path_bound(std::string_view path) {
  if (path.size() <= max_share_path_bytes) return {};
  return std::unexpected(HostError::proto(net::clean_share_path(path).error()));
}

}  // namespace

asio::awaitable<Handled> handle_library(Request& r) {
  auto request = parse_request_body_or_default<LibraryRequest>(r.body);
  auto view = library_view(*r.host, request.known_revision);
  LibraryReply reply{view.revision, view.enabled, view.scanning, std::move(view.items), std::move(view.sections)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_library_art(Request& r) {
  auto request = parse_request_body<ArtRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto read = [host = r.host, id = request->id] { return read_library_art(*host, id); };
  auto bytes = co_await run_job(*r.host, std::move(read));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!*bytes) co_return std::unexpected(HostError::not_found(fmt::format("artwork for {}", request->id)));
  co_return co_await send_picture(r.stream, **bytes);
}

asio::awaitable<Handled> handle_progress(Request& r) {
  auto request = parse_request_body_or_default<ProgressRequest>(r.body);
  if (auto checked = check_profile_session(*r.host, r.session.profile); !checked)
    co_return std::unexpected(std::move(checked.error()));
  if (request.update)
    if (auto bounded = within_share_path_bound(request.update->path); !bounded)
      co_return std::unexpected(std::move(bounded.error()));
  auto viewer = viewer_key(r.session.device, r.session.profile);
  auto record = [host = r.host, update = std::move(request.update), forget = std::move(request.forget),
                 viewer = std::move(viewer)] { return record_progress(*host, update, forget, viewer); };
  auto answer = co_await run_job(*r.host, std::move(record));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  ProgressReply reply{std::move(*answer)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_collections(Request& r) {
  auto request = parse_request_body_or_default<CollectionsRequest>(r.body);
  auto view = collections_view(*r.host, request.knownRevision);
  CollectionsReply reply{view.revision, view.scanning, std::move(view.collections)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_thumbnail(Request& r) {
  auto request = parse_request_body<ThumbnailRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto picture = co_await serve_thumbnail(r.host, std::move(request->path), request->size,
                                          device_traffic_key(r.session).value_or(""));
  if (!picture) co_return std::unexpected(std::move(picture.error()));
  co_return co_await send_picture(r.stream, *picture);
}

asio::awaitable<Handled> handle_stars(Request& r) {
  auto request = parse_request_body_or_default<StarsRequest>(r.body);
  if (auto checked = check_profile_session(*r.host, r.session.profile); !checked)
    co_return std::unexpected(std::move(checked.error()));
  if (!r.session.profile) co_return std::unexpected(HostError::denied("stars are kept on the host for profiles only"));
  if (request.set)
    for (const auto& star : *request.set)
      if (auto bounded = within_share_path_bound(star.path); !bounded) co_return std::unexpected(std::move(bounded.error()));
  auto exchange = [host = r.host, profile = r.session.profile->profile_id, set = std::move(request.set)] {
    return exchange_stars(*host, profile, set);
  };
  auto answer = co_await run_job(*r.host, std::move(exchange));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  StarsReply reply{std::move(*answer)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_subtitles(Request& r) {
  auto request = parse_request_body<SubtitlesRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto found = co_await lookup_subtitles(r.host, std::move(request->path));
  if (!found) co_return std::unexpected(std::move(found.error()));
  SubtitlesReply reply{std::move(found->tracks), std::move(found->others)};
  co_return co_await send_reply(r.stream, reply);
}

}  // namespace pellix::host
