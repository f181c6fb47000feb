#pragma once
// Picture work on libvips for thumbnails and video frames: decoding within a memory cap, EXIF
// orientation, scaling to an edge with the bilinear filter and exact per-axis scales, the
// brightness test and JPEG output in 8-bit RGB.
//
// libvips is started once per process, by host start, with its untrusted loaders blocked and its
// operation cache off (every picture is read once). It reads only files that `MediaInput` has
// checked, through a source of the host's own whose every read goes through the vault's seam.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <vips/vips.h>

#include "pellix/host/core/limits.h"
#include "pellix/host/vault/resolve.h"
#include "pellix/platform/files.h"

namespace pellix::host::media {

inline constexpr int jpeg_quality = 82;

// Starts libvips the first time it is called; false when the library could not be started. Host
// start calls it on the main thread before any task can start a child process: the library's first
// start changes the environment, which a child started meanwhile would copy half-changed.
bool start_imaging();

// Whether `start_imaging` has started the library; it never starts it itself, so picture work
// before host start fails as unreadable.
bool imaging_ready();

// A photo or video as the host hands it to libvips or libmpv: the file the vault found and opened
// (which only ever opens a regular file, without following a last link and without waiting), kept
// only when it is at least one byte long. libvips ends the process on an empty file, and a FIFO or
// device would hold a reader forever, so nothing else reaches either library. Copies share the file.
class MediaInput {
public:
  static std::optional<MediaInput> of(VaultFile file);
  // A file of the host's own, outside the vault (the frame the player wrote), opened as the vault opens
  // one (`platform::File::open_read_at`) and read directly, not through the vault's seam.
  static std::optional<MediaInput> of_own(platform::File file);

  // Exactly out.size() bytes from `offset`; an early end of the file is an error.
  std::expected<void, platform::IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // A descriptor of its own of the same open file, for a library that reads it by itself.
  std::expected<platform::File, platform::IoError> duplicate() const;
  std::int64_t size() const { return size_; }  // as checked, at least 1

private:
  using Held = std::variant<VaultFile, platform::File>;
  MediaInput(std::shared_ptr<const Held> file, std::int64_t size) : file_(std::move(file)), size_(size) {}
  std::shared_ptr<const Held> file_;
  std::int64_t size_ = 0;
};

// One picture's reading against a time bound (`picture_decode_time`): once the time is up, every
// further read of its file and every further step of its decoding fails, so a damaged file that
// keeps a reader going ends as unreadable. The sources and images of one picture share it; it may
// be outlived by them.
class PictureBudget {
public:
  struct State;

  explicit PictureBudget(std::chrono::steady_clock::duration time = picture_decode_time);

  // Whether the picture was given up on: its time ran out, or it is too large to be read at all. Such
  // a picture is not handed to any other reader either.
  bool spent() const;
  // The time that is left, none once it is up.
  std::chrono::steady_clock::duration left() const;

  const std::shared_ptr<State>& state() const { return state_; }

private:
  std::shared_ptr<State> state_;
};

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size that fits within edge x edge: each side times min(edge/w, edge/h), rounded, at least 1.
// A picture whose larger side is at most `edge` keeps its size.
Size fit_within(Size size, std::uint32_t edge);

// A photo decoded upright (EXIF orientation applied) and scaled to fit `edge`; none when the file
// cannot be read or decoded, would take more than `decode_limit` bytes, or outlasts `budget`.
Image decode_photo(const MediaInput& input, std::uint32_t edge, const PictureBudget& budget = PictureBudget());

// Any picture file decoded as it is (the format known by its first bytes); none on failure.
Image decode_file(const MediaInput& input);

// The picture in a checked file, its header read and its pixels decoded on first use (`shrink` is
// the JPEG loader's shrink-on-load factor, 1 for none); none when no allowed loader reads it. Only
// the loader of the format that the file's first bytes mark (JPEG, PNG, GIF, WebP, TIFF, HEIF) looks
// at it; a file marked as none of them reaches no loader at all, nor does a WebP or GIF file over
// `picture_read_whole_bytes` (their loaders read the whole file into memory). The library reads the
// file through a source that reports the size found when it was checked and never maps it, so neither
// an empty length nor a file cut short meanwhile reaches it; its reads, and the image's evaluation,
// fail once `budget` is spent.
Image open_picture(const MediaInput& input, VipsAccess access = VIPS_ACCESS_RANDOM, int shrink = 1,
                   const PictureBudget& budget = PictureBudget());

// `image` scaled to fit `edge` (not enlarged); none on failure.
Image scale_to_edge(VipsImage* image, std::uint32_t edge);

// The mean of the 8-bit grey values of the picture reduced to fit 32 x 32; none on failure.
std::optional<double> mean_grey(VipsImage* image);

// JPEG at quality 82, in 8-bit RGB, without metadata; none on failure.
std::optional<std::string> encode_jpeg(VipsImage* image);

}  // namespace pellix::host::media
