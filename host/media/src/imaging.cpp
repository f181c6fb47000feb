#include "pellix/host/media/imaging.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace pellix::host::media {

struct PictureBudget::State {
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> spent{false};

  // True from the first look after the deadline on, and for a picture given up on otherwise.
  bool out_of_time() {
    if (spent.load()) return true;
    if (std::chrono::steady_clock::now() < deadline) return false;
    spent.store(true);
    return true;
  }
};

PictureBudget::PictureBudget(std::chrono::steady_clock::duration time) : state_(std::make_shared<State>()) {
  state_->deadline = std::chrono::steady_clock::now() + time;
}

bool PictureBudget::spent() const { return state_->spent.load(); }

std::chrono::steady_clock::duration PictureBudget::left() const {
  if (state_->spent.load()) return {};
  return std::max(state_->deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

namespace {

std::atomic<bool> imaging_started{false};

// What one libvips source reads: the checked file, through the vault's seam, at the source's own
// position, and the size the file had when it was checked.
struct SourceFile {
  MediaInput input;
  gint64 position = 0;
  std::shared_ptr<PictureBudget::State> budget;
};

void close_source_file(gpointer data) { delete static_cast<SourceFile*>(data); }

gint64 read_source(VipsSourceCustom*, void* buffer, gint64 length, gpointer data) {
  auto* file = static_cast<SourceFile*>(data);
  // A reader still going past the picture's time is reading a damaged file; failing its read ends it.
  if (file->budget->out_of_time()) return -1;
  gint64 wanted = std::min(length, file->input.size() - file->position);
  if (wanted <= 0) return 0;
  auto out = std::span(static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(wanted));
  // A file that has become shorter since its check is unreadable, not a picture with a gap.
  if (!file->input.read_at(static_cast<std::uint64_t>(file->position), out)) return -1;
  file->position += wanted;
  return wanted;
}

gint64 seek_source(VipsSourceCustom*, gint64 offset, int whence, gpointer data) {
  auto* file = static_cast<SourceFile*>(data);
  gint64 base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = file->position; break;
    case SEEK_END: base = file->input.size(); break;
    default: return -1;
  }
  if (offset < -base || offset > file->input.size() - base) return -1;
  file->position = base + offset;
  return file->position;
}

struct SourceUnref {
  void operator()(VipsSource* source) const { g_object_unref(source); }
};
using Source = std::unique_ptr<VipsSource, SourceUnref>;

// The library's own descriptor sources map the file, and take their pipe path (which asserts) when
// the length they find is 0; this one does neither.
Source source_of(const MediaInput& input, const PictureBudget& budget) {
  VipsSourceCustom* custom = vips_source_custom_new();
  if (!custom) {
    vips_error_clear();
    return {};
  }
  auto* file = new SourceFile{input, 0, budget.state()};
  g_object_set_data_full(G_OBJECT(custom), "pellix-source-file", file, close_source_file);
  g_signal_connect(custom, "read", G_CALLBACK(read_source), file);
  g_signal_connect(custom, "seek", G_CALLBACK(seek_source), file);
  return Source(VIPS_SOURCE(custom));
}

// The picture formats whose loaders the host lets read a file, each known by the mark it starts with.
// A file is handed to the one loader its mark names and to no other, so the library's own guessing,
// which has loaders read a file to its end looking for a line (a zero-filled file of many gigabytes
// held a permit for minutes), never runs.
enum class PictureFormat { Jpeg, Png, Gif, Webp, Tiff, Heif };

constexpr std::size_t mark_bytes = 16;

std::optional<PictureFormat> picture_format(const MediaInput& input) {
  std::array<std::uint8_t, mark_bytes> head{};
  const auto got = std::min(head.size(), static_cast<std::size_t>(input.size()));
  if (!input.read_at(0, std::span(head.data(), got))) return std::nullopt;
  std::string_view mark(reinterpret_cast<const char*>(head.data()), got);
  auto at = [&](std::size_t offset, std::string_view bytes) { return mark.substr(std::min(offset, mark.size())).starts_with(bytes); };
  using namespace std::string_view_literals;
  if (at(0, "\xFF\xD8"sv)) return PictureFormat::Jpeg;
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return PictureFormat::Png;
  if (at(0, "GIF8"sv)) return PictureFormat::Gif;
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return PictureFormat::Webp;
  for (auto tiff : {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv})
    if (at(0, tiff)) return PictureFormat::Tiff;
  // The brands of still pictures and picture sequences in a HEIF (or AVIF) file's first box.
  for (auto brand : {"heic"sv, "heix"sv, "hevc"sv, "heim"sv, "heis"sv, "hevm"sv, "hevs"sv, "mif1"sv, "msf1"sv,
                     "avif"sv, "avis"sv})
    if (at(4, "ftyp"sv) && at(8, brand)) return PictureFormat::Heif;
  return std::nullopt;
}

VipsImage* load_as(PictureFormat format, VipsSource* source, VipsAccess access, int shrink) {
  VipsImage* out = nullptr;
  int failed = -1;
  switch (format) {
    case PictureFormat::Jpeg:
      failed = shrink > 1 ? vips_jpegload_source(source, &out, "access", access, "shrink", shrink, nullptr)
                          : vips_jpegload_source(source, &out, "access", access, nullptr);
      break;
    case PictureFormat::Png: failed = vips_pngload_source(source, &out, "access", access, nullptr); break;
    case PictureFormat::Gif: failed = vips_gifload_source(source, &out, "access", access, nullptr); break;
    case PictureFormat::Webp: failed = vips_webpload_source(source, &out, "access", access, nullptr); break;
    case PictureFormat::Tiff: failed = vips_tiffload_source(source, &out, "access", access, nullptr); break;
    case PictureFormat::Heif: failed = vips_heifload_source(source, &out, "access", access, nullptr); break;
  }
  if (failed != 0) {
    if (out) g_object_unref(out);
    return nullptr;
  }
  return out;
}

// A whole-file reader is given no file it would hold more of than the bound.
bool held_whole_in_memory(PictureFormat format) {
  return format == PictureFormat::Webp || format == PictureFormat::Gif;
}

void stop_past_time(VipsImage* image, VipsProgress*, gpointer data) {
  if ((*static_cast<std::shared_ptr<PictureBudget::State>*>(data))->out_of_time()) vips_image_set_kill(image, TRUE);
}

void forget_budget(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PictureBudget::State>*>(data); }

// Every evaluation that reads this image looks at the budget as it goes, and is stopped past its time.
void watch_evaluation(VipsImage* image, const PictureBudget& budget) {
  vips_image_set_progress(image, TRUE);
  auto* shared = new std::shared_ptr<PictureBudget::State>(budget.state());
  g_signal_connect_data(image, "eval", G_CALLBACK(stop_past_time), shared, forget_budget, GConnectFlags{});
}

Image take_image(VipsImage* image) {
  if (!image) vips_error_clear();
  return Image(image);
}

// Runs one libvips operation that writes its result through `out`; none (and the error dropped)
// when it fails.
template <class Op>
Image apply(Op&& op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0) {
    if (out) g_object_unref(out);
    vips_error_clear();
    return {};
  }
  return Image(out);
}

Image share(VipsImage* image) {
  g_object_ref(image);
  return Image(image);
}

Size size_of(const VipsImage* image) {
  return {static_cast<std::uint32_t>(vips_image_get_width(image)),
          static_cast<std::uint32_t>(vips_image_get_height(image))};
}

// Exactly `target` pixels, whatever the rounding inside the library would make of one scale.
Image resize_to(VipsImage* image, Size target) {
  Size from = size_of(image);
  if (from == target) return share(image);
  double hscale = static_cast<double>(target.width) / from.width;
  double vscale = static_cast<double>(target.height) / from.height;
  Image resized = apply([&](VipsImage** out) {
    return vips_resize(image, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr);
  });
  if (!resized) return {};
  Size got = size_of(resized.get());
  if (got == target) return resized;
  // A scale that lands half a pixel off: crop or pad by the one pixel in question.
  return apply([&](VipsImage** out) {
    return vips_embed(resized.get(), out, 0, 0, static_cast<int>(target.width), static_cast<int>(target.height),
                      "extend", VIPS_EXTEND_COPY, nullptr);
  });
}

// 8-bit RGB without alpha: what the JPEG and the brightness test are made from.
Image to_rgb8(VipsImage* image) {
  Image current = share(image);
  if (vips_image_guess_interpretation(current.get()) != VIPS_INTERPRETATION_sRGB) {
    if (Image rgb = apply([&](VipsImage** out) {
          return vips_colourspace(current.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
        }))
      current = std::move(rgb);
  }
  if (vips_image_hasalpha(current.get())) {
    current = apply([&](VipsImage** out) { return vips_flatten(current.get(), out, nullptr); });
    if (!current) return {};
  }
  if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
    current = apply([&](VipsImage** out) { return vips_cast_uchar(current.get(), out, nullptr); });
    if (!current) return {};
  }
  int bands = vips_image_get_bands(current.get());
  if (bands > 3) {
    current = apply([&](VipsImage** out) { return vips_extract_band(current.get(), out, 0, "n", 3, nullptr); });
  } else if (bands == 2) {
    current = apply([&](VipsImage** out) { return vips_extract_band(current.get(), out, 0, nullptr); });
    bands = 1;
  }
  if (current && bands == 1) {
    VipsImage* grey[3] = {current.get(), current.get(), current.get()};
    current = apply([&](VipsImage** out) { return vips_bandjoin(grey, out, 3, nullptr); });
  }
  if (!current) return {};
  return apply([&](VipsImage** out) {
    return vips_copy(current.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
}

bool quarter_turn(int orientation) { return orientation >= 5 && orientation <= 8; }

// The largest JPEG shrink-on-load factor that still leaves at least `target` pixels.
int jpeg_shrink(Size stored, Size target) {
  for (int factor : {8, 4, 2}) {
    if (static_cast<std::uint64_t>(target.width) * factor <= stored.width &&
        static_cast<std::uint64_t>(target.height) * factor <= stored.height)
      return factor;
  }
  return 1;
}

}  // namespace

bool start_imaging() {
  static const bool ready = [] {
    if (VIPS_INIT("pellix-host") != 0) {
      vips_error_clear();
      return false;
    }
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    // This libvips's thread pool can assert, ending the process, when a damaged picture stops a
    // pipeline while several of its workers ask for work. One worker a picture leaves nothing to race;
    // the host bounds how many pictures it reads at once anyway.
    vips_concurrency_set(1);
    imaging_started.store(true);
    return true;
  }();
  return ready;
}

bool imaging_ready() { return imaging_started.load(); }

std::optional<MediaInput> MediaInput::of(VaultFile file) {
  auto meta = file.metadata();
  if (!meta || !meta->regular || meta->size == 0) return std::nullopt;
  return MediaInput(std::make_shared<const Held>(std::move(file)), static_cast<std::int64_t>(meta->size));
}

std::optional<MediaInput> MediaInput::of_own(platform::File file) {
  auto meta = file.metadata();
  if (!meta || !meta->regular || meta->size == 0) return std::nullopt;
  return MediaInput(std::make_shared<const Held>(std::move(file)), static_cast<std::int64_t>(meta->size));
}

std::expected<void, platform::IoError> MediaInput::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (const auto* vault_file = std::get_if<VaultFile>(file_.get())) return vault_file->read_at(offset, out);
  return std::get<platform::File>(*file_).read_exact_at(offset, out);
}

std::expected<platform::File, platform::IoError> MediaInput::duplicate() const {
  if (const auto* vault_file = std::get_if<VaultFile>(file_.get())) return vault_file->duplicate();
  return std::get<platform::File>(*file_).duplicate();
}

Image open_picture(const MediaInput& input, VipsAccess access, int shrink, const PictureBudget& budget) {
  if (!imaging_ready()) return {};
  auto format = picture_format(input);
  if (!format) return {};
  if (held_whole_in_memory(*format) && static_cast<std::uint64_t>(input.size()) > picture_read_whole_bytes) {
    budget.state()->spent.store(true);
    return {};
  }
  Source source = source_of(input, budget);
  if (!source) return {};
  Image image = take_image(load_as(*format, source.get(), access, shrink));
  if (!image || budget.spent()) return {};
  watch_evaluation(image.get(), budget);
  return image;
}

Size fit_within(Size size, std::uint32_t edge) {
  if (std::max(size.width, size.height) <= edge || size.width == 0 || size.height == 0) return size;
  double factor = std::min(static_cast<double>(edge) / size.width, static_cast<double>(edge) / size.height);
  auto side = [&](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(s) * factor)));
  };
  return {side(size.width), side(size.height)};
}

Image decode_file(const MediaInput& input) {
  Image image = open_picture(input);
  if (!image) return {};
  // Force the decode now, so that a damaged file fails here and not inside a later step.
  return take_image(vips_image_copy_memory(image.get()));
}

Image decode_photo(const MediaInput& input, std::uint32_t edge, const PictureBudget& budget) {
  Image header = open_picture(input, VIPS_ACCESS_SEQUENTIAL, 1, budget);
  if (!header) return {};

  Size stored = size_of(header.get());
  std::uint64_t bytes = static_cast<std::uint64_t>(stored.width) * stored.height *
                        static_cast<std::uint64_t>(vips_image_get_bands(header.get())) *
                        vips_format_sizeof(vips_image_get_format(header.get()));
  if (bytes > decode_limit || stored.width == 0 || stored.height == 0) return {};

  int orientation = 1;
  if (vips_image_get_typeof(header.get(), VIPS_META_ORIENTATION) != 0 &&
      vips_image_get_int(header.get(), VIPS_META_ORIENTATION, &orientation) != 0) {
    vips_error_clear();
    orientation = 1;
  }
  bool turned = quarter_turn(orientation);
  Size upright = turned ? Size{stored.height, stored.width} : stored;
  Size target = fit_within(upright, edge);
  Size stored_target = turned ? Size{target.height, target.width} : target;

  Image decoded = std::move(header);
  const char* loader = nullptr;
  if (vips_image_get_typeof(decoded.get(), VIPS_META_LOADER) != 0 &&
      vips_image_get_string(decoded.get(), VIPS_META_LOADER, &loader) == 0 && loader &&
      std::string_view(loader).starts_with("jpegload")) {
    if (int shrink = jpeg_shrink(stored, stored_target); shrink > 1) {
      decoded.reset();
      decoded = open_picture(input, VIPS_ACCESS_SEQUENTIAL, shrink, budget);
      if (!decoded) return {};
    }
  }
  vips_error_clear();

  Image scaled = resize_to(decoded.get(), stored_target);
  if (!scaled) return {};
  // The turn needs the whole picture at hand; by now it is small.
  Image small = take_image(vips_image_copy_memory(scaled.get()));
  // A reader whose read was refused may have made up the rest (the JPEG reader ends the picture there).
  if (!small || budget.spent()) return {};
  if (orientation == 1) return small;
  return apply([&](VipsImage** out) { return vips_autorot(small.get(), out, nullptr); });
}

Image scale_to_edge(VipsImage* image, std::uint32_t edge) {
  return resize_to(image, fit_within(size_of(image), edge));
}

std::optional<double> mean_grey(VipsImage* image) {
  Image rgb = to_rgb8(image);
  if (!rgb) return std::nullopt;
  Image small = scale_to_edge(rgb.get(), 32);
  if (!small) return std::nullopt;
  Image grey = apply([&](VipsImage** out) {
    return vips_colourspace(small.get(), out, VIPS_INTERPRETATION_B_W, nullptr);
  });
  if (!grey) return std::nullopt;
  Image grey8 = apply([&](VipsImage** out) { return vips_cast_uchar(grey.get(), out, nullptr); });
  if (!grey8) return std::nullopt;
  double mean = 0;
  if (vips_avg(grey8.get(), &mean, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  return mean;
}

std::optional<std::string> encode_jpeg(VipsImage* image) {
  Image rgb = to_rgb8(image);
  if (!rgb) return std::nullopt;
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(rgb.get(), &buffer, &length, "Q", jpeg_quality, "strip", TRUE, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

}  // namespace pellix::host::media
