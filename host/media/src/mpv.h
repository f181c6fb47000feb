#pragma once
// libmpv, opened at run time and at most once per process: one still picture of a video as a JPEG
// (video thumbnails) and a video's picture size. Every call blocks and may last many seconds, so
// both run on the blocking pool; each makes its own player handle and destroys it. The player reads a
// file only as one of the containers of `net::media_demuxers` and follows nothing in it to other files;
// it is handed a descriptor of its own, from the vault's seam, of a file `MediaInput` has checked, never
// a name to open.
//
// libmpv refuses to start unless LC_NUMERIC is "C", so the program never calls
// setlocale(LC_ALL, "").
//
// Logs under "pellix_host::media::thumbs".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <mpv/client.h>

#include "pellix/host/core/limits.h"
#include "pellix/host/media/imaging.h"
#include "pellix/platform/library.h"

namespace pellix::host::media {

inline constexpr std::string_view thumbs_target = "pellix_host::media::thumbs";
inline constexpr std::string_view mpv_library_name = "libmpv.so.2";
inline constexpr std::chrono::seconds probe_time_limit{12};
inline constexpr double event_wait_seconds = 0.5;
inline constexpr double dark_frame_limit = 22.0;  // mean grey below this: too dark to show

// Why no picture could be made. Unfinished is told as Failed is, but says nothing of the file: the
// player did not finish with it (its time ran out, on a busy machine for a healthy video too, or it could
// not be started), so the picture may yet be made.
struct ThumbError {
  enum class Kind : std::uint8_t { NotMedia, Failed, NoMpv, Unfinished };
  Kind kind = Kind::Failed;
  std::string subject;  // the file's path as text (NotMedia, Failed, Unfinished)

  static ThumbError not_media(std::string path) { return {Kind::NotMedia, std::move(path)}; }
  static ThumbError failed(std::string path) { return {Kind::Failed, std::move(path)}; }
  static ThumbError no_mpv() { return {Kind::NoMpv, {}}; }
  static ThumbError unfinished(std::string path) { return {Kind::Unfinished, std::move(path)}; }

  // "{} is not a video or a photo", "could not make a picture of {}" (Failed and Unfinished),
  // "video pictures need mpv, which is not installed beside the host".
  std::string text() const;
  bool operator==(const ThumbError&) const = default;
};

// The opened library: its eight entry points, with libmpv's own signatures, and its handle.
struct MpvApi {
  platform::LibraryHandle module = nullptr;
  decltype(&::mpv_create) create = nullptr;
  decltype(&::mpv_set_option_string) set_option_string = nullptr;
  decltype(&::mpv_initialize) initialize = nullptr;
  decltype(&::mpv_command) command = nullptr;
  decltype(&::mpv_wait_event) wait_event = nullptr;
  decltype(&::mpv_terminate_destroy) terminate_destroy = nullptr;
  decltype(&::mpv_get_property_string) get_property_string = nullptr;
  decltype(&::mpv_free) free = nullptr;
};

// Stores the library's location when none is stored yet; later calls are ignored. Has no effect
// once the library has been opened.
void set_mpv_path(std::filesystem::path path);

// "lib/libmpv.so.2" in the running program's folder, when that file is there.
std::optional<std::filesystem::path> mpv_library_path();

// Loads the library file and resolves the eight entry points; the loader's text on failure (the
// library is closed again when an entry point is missing).
std::expected<MpvApi, std::string> load_mpv(const std::filesystem::path& path);

// Decides the library for one location, logging "video thumbnails through {}" or "no video
// thumbnails: {} would not load ({})". Without a location it asks the system's loader for
// "libmpv.so.2" and stays silent when that finds nothing.
std::optional<MpvApi> open_mpv_at(const std::optional<std::filesystem::path>& location);

// The process's library, decided on first use (the stored location, else the one beside the
// program, else the system's); null when there is none. Never changes afterwards.
const MpvApi* open_mpv();

// An unsigned 32-bit decimal after trimming white space, with at most one leading "+".
std::optional<std::uint32_t> parse_mpv_u32(std::string_view text);
std::optional<std::uint32_t> mpv_property_u32(const MpvApi& api, mpv_handle* handle, const char* name);

// The picture size of a video, or none (no library, no descriptor of its own for the player, no video
// stream, no answer within 12 s).
std::optional<Size> probe_video_size(const MediaInput& input);
std::optional<Size> probe_video_size(const MpvApi* api, const MediaInput& input);

// One frame at the first seek point that gives a bright enough picture (else the first dark one),
// scaled to fit `edge`, as JPEG bytes. Each attempt works in a folder of its own inside `temp_folder`:
// "pellix-frame-{pid}-{n}-" and six random characters, newly made owner-only (an existing path is
// never used), removed with its contents afterwards. `input` is the file checked (none: nothing
// readable was found), which failures name `path`; all its attempts together wait at most `limit` for
// the player, and once it is spent the best frame found so far is the picture, else none: Unfinished
// when some seek point was left without the player's end of the file (its time ran out, or the attempt
// could not start), Failed when the player finished with the file at every point.
std::expected<std::string, ThumbError> grab_video_frame(const MpvApi* api, const std::filesystem::path& temp_folder,
                                                        const std::filesystem::path& path,
                                                        const std::optional<MediaInput>& input, std::uint32_t edge,
                                                        std::span<const std::string_view> points,
                                                        std::chrono::steady_clock::duration limit = video_frame_time);

}  // namespace pellix::host::media
