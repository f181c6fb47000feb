#include "pellix/host/media/mpv.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellix/host/core/log.h"
#include "pellix/host/core/media_text.h"
#include "pellix/net/media_kind.h"
#include "pellix/platform/autostart.h"
#include "pellix/platform/files.h"

namespace pellix::host::media {
namespace fs = std::filesystem;

namespace {

std::mutex location_mutex;
std::optional<fs::path> stored_location;  // guarded by location_mutex

std::atomic<std::uint64_t> frame_folders{0};

using Option = std::pair<const char*, const char*>;

constexpr std::array<Option, 12> probe_options = {{
    {"config", "no"},
    {"terminal", "no"},
    {"msg-level", "all=no"},
    {"load-scripts", "no"},
    {"ytdl", "no"},
    {"vo", "null"},
    {"ao", "null"},
    {"audio", "no"},
    {"sub", "no"},
    {"hwdec", "no"},
    {"pause", "yes"},
    {"idle", "no"},
}};

// The options of a frame attempt before its folder and seek point, and after them.
constexpr std::array<Option, 12> frame_options_head = {{
    {"config", "no"},
    {"terminal", "no"},
    {"msg-level", "all=no"},
    {"load-scripts", "no"},
    {"ytdl", "no"},
    {"audio", "no"},
    {"sub", "no"},
    {"osd-level", "0"},
    {"hwdec", "no"},
    {"vo", "image"},
    {"vo-image-format", "jpg"},
    {"vo-image-jpeg-quality", "90"},
}};
constexpr std::array<Option, 4> frame_options_tail = {{
    {"hr-seek", "no"},
    {"image-display-duration", "0"},
    {"keep-open", "no"},
    {"idle", "no"},
}};

// A file handed to the player is read by libavformat alone, as one of the host's media containers,
// and nothing in it leads to another file: mpv's own playlist, EDL, cue, Matroska (with its linked
// files) and archive readers are never tried, and "access-references" keeps libavformat from opening
// any second file (an HLS playlist's segments, a concatenation script's entries).
constexpr std::array<Option, 2> media_only_options = {{
    {"demuxer", "lavf"},
    {"access-references", "no"},
}};

// The same list of containers that ffmpeg is held to; brackets keep its commas inside the one value.
const std::string& lavf_media_only() {
  static const std::string options = fmt::format("format_whitelist=[{}]", net::media_demuxers());
  return options;
}

// One player handle, destroyed on every way out.
class Player {
public:
  explicit Player(const MpvApi& api) : api_(api), handle_(api.create()) {}
  ~Player() {
    if (handle_) api_.terminate_destroy(handle_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  mpv_handle* get() const { return handle_; }
  bool set(const char* name, const char* value) { return api_.set_option_string(handle_, name, value) >= 0; }

  template <std::size_t N>
  bool set_all(const std::array<Option, N>& options) {
    for (const auto& [name, value] : options) {
      if (!set(name, value)) return false;
    }
    return true;
  }

  // Initialises the player and asks it to load the file, read only as a media file.
  bool load(const std::string& file) {
    if (!set_all(media_only_options) || !set("demuxer-lavf-o", lavf_media_only().c_str())) return false;
    if (api_.initialize(handle_) < 0) return false;
    if (file.find('\0') != std::string::npos) return false;
    const char* args[] = {"loadfile", file.c_str(), nullptr};
    return api_.command(handle_, args) >= 0;
  }

  // Waits up to `limit` for one of the events; the id seen, or none when the time ran out.
  template <class Accept>
  std::optional<int> wait_for(std::chrono::steady_clock::duration limit, Accept accept) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      const mpv_event* event = api_.wait_event(handle_, event_wait_seconds);
      if (event && accept(static_cast<int>(event->event_id))) return static_cast<int>(event->event_id);
    }
    return std::nullopt;
  }

private:
  const MpvApi& api_;
  mpv_handle* handle_;
};

template <class T>
bool resolve(platform::LibraryHandle module, std::string_view name, T& slot, std::string& error) {
  auto address = platform::library_symbol(module, name);
  if (!address) {
    error = address.error();
    return false;
  }
  slot = reinterpret_cast<T>(*address);
  return true;
}

// The player is given a descriptor of the checked file of its own, never its name: nothing put in
// the file's place after the check (a FIFO the player would wait on forever, a device) reaches it.
// Each player reads from the start.
struct PlayerFile {
  platform::File own;
  std::string name;
};

std::optional<PlayerFile> player_file(const MediaInput& input) {
  auto own = input.duplicate();
  if (!own) return std::nullopt;
  if (::lseek(own->fd(), 0, SEEK_SET) != 0) return std::nullopt;
  std::string name = fmt::format("fd://{}", own->fd());
  return PlayerFile{std::move(*own), std::move(name)};
}

// The picture the player wrote into the attempt's folder: the first regular file in it, opened as the
// vault opens one (no link followed, nothing but a regular file, never waiting on a FIFO) but by a
// reader of the host's own, for the folder is the host's and no part of the vault. None when it wrote
// none.
Image written_frame(const fs::path& folder) {
  auto opened = platform::open_folder(folder);
  if (!opened) return {};
  auto listing = platform::FolderListing::open(*opened);
  if (!listing) return {};
  while (auto item = listing->next()) {
    if (!*item || !(*item)->meta.regular) continue;
    auto file = platform::File::open_read_at(*opened, (*item)->name);
    if (!file) continue;
    auto input = MediaInput::of_own(std::move(*file));
    if (!input) return {};
    return decode_file(*input);
  }
  return {};
}

// Whether the player, given one seek point, read the file to an end of its own within `limit`.
bool player_finished(const MpvApi& api, const fs::path& folder, const MediaInput& input, std::string_view point,
                     std::chrono::steady_clock::duration limit) {
  auto file = player_file(input);
  if (!file) return false;
  Player player(api);
  if (!player.get()) return false;
  std::string outdir = folder.string();
  std::string start(point);
  bool ready = player.set_all(frame_options_head) && player.set("vo-image-outdir", outdir.c_str()) &&
               player.set("frames", "1") && player.set("start", start.c_str()) &&
               player.set_all(frame_options_tail) && player.load(file->name);
  if (!ready) return false;
  return player.wait_for(limit, [](int id) { return id == MPV_EVENT_END_FILE || id == MPV_EVENT_SHUTDOWN; }).has_value();
}

// One attempt at one seek point: the picture mpv wrote, or none. `unfinished` when the player did not
// finish with the file: it could not be started, or its time ran out.
Image frame_at(const MpvApi& api, const fs::path& folder, const MediaInput& input, std::string_view point,
               std::chrono::steady_clock::duration limit, bool& unfinished) {
  if (!player_finished(api, folder, input, point, limit)) {
    unfinished = true;
    return {};
  }
  return written_frame(folder);
}

// A new folder of this attempt alone: made by mkdtemp (owner-only, a name no one could predict), so
// nothing another user planted in the shared temporary folder is written into or read back.
std::optional<fs::path> make_frame_folder(const fs::path& temp_folder) {
  std::string pattern =
      (temp_folder / fmt::format("pellix-frame-{}-{}-XXXXXX", ::getpid(), frame_folders.fetch_add(1))).native();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

}  // namespace

std::string ThumbError::text() const {
  switch (kind) {
    case Kind::NotMedia:
      return fmt::format("{} is not a video or a photo", subject);
    case Kind::Failed:
    case Kind::Unfinished:
      return fmt::format("could not make a picture of {}", subject);
    case Kind::NoMpv:
      break;
  }
  return "video pictures need mpv, which is not installed beside the host";
}

void set_mpv_path(fs::path path) {
  std::lock_guard lock(location_mutex);
  if (!stored_location) stored_location = std::move(path);
}

std::optional<fs::path> mpv_library_path() {
  auto program = platform::program_path();
  if (!program || !program->has_parent_path()) return std::nullopt;
  fs::path candidate = program->parent_path() / "lib" / mpv_library_name;
  std::error_code error;
  if (!fs::exists(candidate, error)) return std::nullopt;
  return candidate;
}

std::expected<MpvApi, std::string> load_mpv(const fs::path& path) {
  auto module = platform::open_library(path);
  if (!module) return std::unexpected(module.error());
  MpvApi api;
  api.module = *module;
  std::string error;
  bool complete = resolve(api.module, "mpv_create", api.create, error) &&
                  resolve(api.module, "mpv_set_option_string", api.set_option_string, error) &&
                  resolve(api.module, "mpv_initialize", api.initialize, error) &&
                  resolve(api.module, "mpv_command", api.command, error) &&
                  resolve(api.module, "mpv_wait_event", api.wait_event, error) &&
                  resolve(api.module, "mpv_terminate_destroy", api.terminate_destroy, error) &&
                  resolve(api.module, "mpv_get_property_string", api.get_property_string, error) &&
                  resolve(api.module, "mpv_free", api.free, error);
  if (!complete) {
    platform::close_library(api.module);
    return std::unexpected(error);
  }
  return api;
}

std::optional<MpvApi> open_mpv_at(const std::optional<fs::path>& location) {
  auto log = logger(thumbs_target);
  if (!location) {
    // Installed with the system rather than beside the program: used when there, silent when not.
    auto api = load_mpv(fs::path(mpv_library_name));
    if (!api) return std::nullopt;
    log->info("video thumbnails through {}", mpv_library_name);
    return *api;
  }
  auto api = load_mpv(*location);
  if (!api) {
    log->warn("no video thumbnails: {} would not load ({})", location->string(), api.error());
    return std::nullopt;
  }
  log->info("video thumbnails through {}", location->string());
  return *api;
}

const MpvApi* open_mpv() {
  static const std::optional<MpvApi> opened = [] {
    std::optional<fs::path> location;
    {
      std::lock_guard lock(location_mutex);
      location = stored_location;
    }
    if (!location) location = mpv_library_path();
    return open_mpv_at(location);
  }();
  return opened ? &*opened : nullptr;
}

std::optional<std::uint32_t> parse_mpv_u32(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> mpv_property_u32(const MpvApi& api, mpv_handle* handle, const char* name) {
  char* value = api.get_property_string(handle, name);
  if (!value) return std::nullopt;
  std::string text(value);
  api.free(value);
  return parse_mpv_u32(text);
}

std::optional<Size> probe_video_size(const MediaInput& input) { return probe_video_size(open_mpv(), input); }

std::optional<Size> probe_video_size(const MpvApi* api, const MediaInput& input) {
  if (!api) return std::nullopt;
  auto file = player_file(input);
  if (!file) return std::nullopt;
  Player player(*api);
  if (!player.get() || !player.set_all(probe_options) || !player.load(file->name)) return std::nullopt;
  auto id = player.wait_for(probe_time_limit, [](int id) {
    return id == MPV_EVENT_SHUTDOWN || id == MPV_EVENT_END_FILE || id == MPV_EVENT_FILE_LOADED;
  });
  if (id != MPV_EVENT_FILE_LOADED) return std::nullopt;
  auto width = mpv_property_u32(*api, player.get(), "width");
  auto height = mpv_property_u32(*api, player.get(), "height");
  if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
  return Size{*width, *height};
}

std::expected<std::string, ThumbError> grab_video_frame(const MpvApi* api, const fs::path& temp_folder,
                                                        const fs::path& path, const std::optional<MediaInput>& input,
                                                        std::uint32_t edge, std::span<const std::string_view> points,
                                                        std::chrono::steady_clock::duration limit) {
  if (!api) return std::unexpected(ThumbError::no_mpv());
  if (!input) return std::unexpected(ThumbError::failed(path.string()));
  Image fallback;
  // Whether some seek point was left without the player's verdict on the file.
  bool unfinished = false;
  // One time for every seek point: a damaged file keeps each attempt waiting until its time is up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::string_view point : points) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      unfinished = true;
      break;
    }
    auto folder = make_frame_folder(temp_folder);
    if (!folder) {
      unfinished = true;
      continue;
    }
    Image frame = frame_at(*api, *folder, *input, point, left, unfinished);
    std::error_code error;
    fs::remove_all(*folder, error);
    if (!frame) continue;

    Image picture = scale_to_edge(frame.get(), edge);
    if (!picture) continue;
    auto mean = mean_grey(picture.get());
    if (mean && *mean >= dark_frame_limit) {
      if (auto bytes = encode_jpeg(picture.get())) return std::move(*bytes);
      continue;
    }
    if (!fallback) fallback = std::move(picture);
  }
  if (fallback) {
    if (auto bytes = encode_jpeg(fallback.get())) return std::move(*bytes);
  }
  if (unfinished) return std::unexpected(ThumbError::unfinished(path.string()));
  return std::unexpected(ThumbError::failed(path.string()));
}

}  // namespace pellix::host::media
