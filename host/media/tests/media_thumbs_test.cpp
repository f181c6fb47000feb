#include "pellix/host/media/thumbs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <vips/vips.h>

#include "faulty_files.h"
#include "host_support.h"
#include "outside_video.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/mpv.h"
#include "pellix/net/blake3.h"
#include "pellix/platform/autostart.h"
#include "pellix/platform/files.h"
#include "pellix/testing/ffmpeg.h"
#include "media_support.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::media;
using pellix::host::testing::container_samples;
using pellix::host::testing::dimensions_at;
using pellix::host::testing::media_input_at;
using pellix::host::testing::OutsideVideo;
using pellix::host::testing::photo_at;
using pellix::host::testing::pointers_to;
using pellix::host::testing::TempDir;
using pellix::host::testing::read_file;
using pellix::host::testing::thumbnail_at;
using pellix::host::testing::video_size_at;
using pellix::host::testing::write_file;

namespace {

// A stored picture of `width` x `height`, grey with a red block in its top-left corner, written
// with `orientation` in its EXIF data.
void write_photo(const fs::path& file, int width, int height, int orientation, int bands = 3) {
  ASSERT_TRUE(start_imaging());
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * bands), 128);
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 4; ++x) {
      auto* p = &pixels[static_cast<std::size_t>((y * width + x) * bands)];
      p[0] = 230;
      if (bands == 3) p[1] = p[2] = 20;
    }
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                     VIPS_FORMAT_UCHAR);
  ASSERT_NE(image, nullptr);
  if (bands == 1) image->Type = VIPS_INTERPRETATION_B_W;
  vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  ASSERT_EQ(vips_image_write_to_file(image, file.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(image);
}

Image open_jpeg(const std::string& bytes) {
  return Image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
}

Size size_of_jpeg(const std::string& bytes) {
  Image image = open_jpeg(bytes);
  if (!image) return {};
  return {static_cast<std::uint32_t>(image->Xsize), static_cast<std::uint32_t>(image->Ysize)};
}

// The red share of the pixel at (x, y) of a JPEG: high inside the red block.
bool reddish_at(const std::string& bytes, int x, int y) {
  Image image = open_jpeg(bytes);
  double* values = nullptr;
  int count = 0;
  if (!image || vips_getpoint(image.get(), &values, &count, x, y, nullptr) != 0 || count < 3) return false;
  bool red = values[0] > 150 && values[1] < 100;
  g_free(values);
  return red;
}

std::vector<fs::path> frame_folders(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().starts_with("pellix-frame-")) found.push_back(entry.path());
  return found;
}

std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(png_crc(body));
}

// The image library writes no EXIF into PNG files: an eXIf chunk holding only the orientation is
// put in after the header chunk.
void add_png_orientation(const fs::path& file, int orientation) {
  std::string png = read_file(file);
  std::string tiff = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) +
                     static_cast<char>(orientation) + std::string("\0\0\0\0\0\0", 6);
  std::size_t after_header = 8 + 4 + 4 + 13 + 4;
  write_file(file, png.substr(0, after_header) + png_chunk("eXIf", tiff) + png.substr(after_header));
}

// A PNG whose header claims 30000 x 30000 RGBA pixels (3.6 GB decoded) and whose data is cut.
std::string oversized_png() {
  return "\x89PNG\r\n\x1a\n" +
         png_chunk("IHDR", be32(30000) + be32(30000) + std::string("\x08\x06\x00\x00\x00", 5)) +
         png_chunk("IDAT", std::string("\x78\x9c\x01\x00\x00\xff\xff", 7));
}

}  // namespace

TEST(ThumbnailEdge, TheLargeEdgeStartsAt481) {
  struct Case {
    std::uint32_t size, edge;
  };
  for (auto [size, edge] : std::array<Case, 5>{{{0, 320}, {300, 320}, {480, 320}, {481, 1600}, {5000, 1600}}})
    EXPECT_EQ(thumbnail_edge(size), edge) << size;
}

TEST(ThumbnailPath, NamesTheCacheFileByTheHashOfPathSizeTimeEdgeAndTheFilesIdentity) {
  fs::path cache = "/data/thumbs";
  const ThumbnailIdentity id{2049, 131, 1700000005, 7};
  fs::path file = thumbnail_path(cache, "Photos/a.jpg", 1000, 1700000000, 320, id);
  std::string hex = pellix::net::blake3_hex("Photos/a.jpg\n1000\n1700000000\n320\n2049\n131\n1700000005.000000007");
  EXPECT_EQ(file, cache / hex.substr(0, 2) / (hex.substr(0, 32) + ".jpg"));

  // What a device cannot set tells two files apart as well as what it can.
  auto of = [&](const ThumbnailIdentity& other) {
    return thumbnail_path(cache, "Photos/a.jpg", 1000, 1700000000, 320, other);
  };
  std::set<fs::path> distinct = {file, thumbnail_path(cache, "Photos/a.jpg", 1000, 1700000000, 1600, id),
                                 thumbnail_path(cache, "Photos/a.jpg", 1000, 1700000001, 320, id),
                                 thumbnail_path(cache, "Photos/a.jpg", 1001, 1700000000, 320, id),
                                 thumbnail_path(cache, "photos/a.jpg", 1000, 1700000000, 320, id),
                                 of({2050, 131, 1700000005, 7}), of({2049, 132, 1700000005, 7}),
                                 of({2049, 131, 1700000006, 7}), of({2049, 131, 1700000005, 8})};
  EXPECT_EQ(distinct.size(), 9u);
}

TEST(FitWithin, ScalesBothSidesByOneFactorRoundedNeverEnlarging) {
  struct Case {
    Size from;
    std::uint32_t edge;
    Size to;
  };
  const Case cases[] = {
      {{1000, 500}, 320, {320, 160}}, {{300, 200}, 320, {300, 200}},   {{3840, 2160}, 320, {320, 180}},
      {{200, 100}, 320, {200, 100}},  {{500, 1000}, 320, {160, 320}},  {{1, 5000}, 320, {1, 320}},
      {{1001, 333}, 320, {320, 106}}, {{6000, 4000}, 1600, {1600, 1067}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_within(c.from, c.edge), c.to) << c.from.width << "x" << c.from.height;
}

class PhotoThumbnails : public ::testing::TestWithParam<const char*> {};

TEST_P(PhotoThumbnails, EveryExifOrientationComesOutUpright) {
  TempDir dir;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    fs::path file = dir / fmt::format("photo-{}.{}", orientation, GetParam());
    write_photo(file, 400, 200, orientation);
    if (std::string_view(GetParam()) == "png") add_png_orientation(file, orientation);
    Image written(vips_image_new_from_file(file.c_str(), nullptr));
    ASSERT_TRUE(written);
    int stored = 0;
    ASSERT_EQ(vips_image_get_int(written.get(), VIPS_META_ORIENTATION, &stored), 0);
    ASSERT_EQ(stored, orientation) << "the test photo keeps its orientation";

    auto picture = thumbnail_at(file, 320, nullptr, dir.path);
    ASSERT_TRUE(picture) << picture.error().text();
    bool quarter = orientation >= 5;
    EXPECT_EQ(size_of_jpeg(*picture), (quarter ? Size{160, 320} : Size{320, 160})) << orientation;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PhotoThumbnails, ::testing::Values("jpg", "png", "webp"));

TEST(PhotoThumbnail, TurnsTheContentNotOnlyTheSize) {
  TempDir dir;
  // Orientation 6: the stored top-left corner is shown at the top right.
  write_photo(dir / "turned.jpg", 400, 200, 6);
  auto picture = thumbnail_at(dir / "turned.jpg", 320, nullptr, dir.path);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(reddish_at(*picture, 150, 10));
  EXPECT_FALSE(reddish_at(*picture, 10, 10));
  EXPECT_FALSE(reddish_at(*picture, 150, 300));
}

TEST(PhotoThumbnail, SmallPhotosKeepTheirSizeAndGreyOnesComeOutInColour) {
  TempDir dir;
  write_photo(dir / "small.png", 300, 200, 1);
  auto small = thumbnail_at(dir / "small.png", 320, nullptr, dir.path);
  ASSERT_TRUE(small);
  EXPECT_EQ(size_of_jpeg(*small), (Size{300, 200}));

  write_photo(dir / "grey.png", 1000, 500, 1, 1);
  auto grey = thumbnail_at(dir / "grey.png", 1600, nullptr, dir.path);
  ASSERT_TRUE(grey);
  Image decoded = open_jpeg(*grey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Bands, 3);
  EXPECT_EQ(size_of_jpeg(*grey), (Size{1000, 500}));
}

TEST(PhotoThumbnail, AJpegFarLargerThanTheEdgeIsShrunkExactly) {
  TempDir dir;
  write_photo(dir / "big.jpg", 4001, 3001, 1);
  auto picture = thumbnail_at(dir / "big.jpg", 320, nullptr, dir.path);
  ASSERT_TRUE(picture);
  EXPECT_EQ(size_of_jpeg(*picture), fit_within({4001, 3001}, 320));
}

TEST(PhotoThumbnail, UnreadableFilesGoToThePlayerAndFailWithoutIt) {
  TempDir dir;
  write_file(dir / "broken.jpg", "this is no picture at all");
  write_file(dir / "huge.png", oversized_png());
  write_file(dir / "song.mp3", "ID3");
  write_file(dir / "notes.txt", "text");

  EXPECT_FALSE(photo_at(dir / "huge.png", 320)) << "over the decoding cap";
  for (const char* name : {"broken.jpg", "huge.png"}) {
    auto picture = thumbnail_at(dir / name, 320, nullptr, dir.path);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), ThumbError::no_mpv());
    EXPECT_EQ(picture.error().text(), "video pictures need mpv, which is not installed beside the host");
  }
  for (const char* name : {"song.mp3", "notes.txt"}) {
    auto picture = thumbnail_at(dir / name, 320, nullptr, dir.path);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().text(), fmt::format("{} is not a video or a photo", (dir / name).string()));
  }
}

// What is read is the file the host holds open, whatever is at its name by then; its kind and the
// text of a failure still come from the name it was found by.
TEST(PhotoThumbnail, TheHeldFileIsReadWhateverIsAtItsNameNow) {
  TempDir dir;
  write_photo(dir / "a.jpg", 400, 200, 1);
  auto held = media_input_at(dir / "a.jpg");
  ASSERT_TRUE(held);
  write_photo(dir / "other.jpg", 100, 100, 1);
  fs::rename(dir / "other.jpg", dir / "a.jpg");
  auto picture = make_thumbnail(dir / "a.jpg", held, 320, nullptr, dir.path);
  ASSERT_TRUE(picture) << picture.error().text();
  EXPECT_EQ(size_of_jpeg(*picture), (Size{320, 160}));
  // Nothing readable: a photo that could not be read.
  auto nothing = make_thumbnail(dir / "a.jpg", std::nullopt, 320, nullptr, dir.path);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), ThumbError::no_mpv());
}

// Only the loader that a file's first bytes name reads it: a zero-filled photo of 10 GiB (a
// preallocated download) reaches none, where the library's own guessing read it to its end.
TEST(PhotoThumbnail, AFileMarkedAsNoAllowedFormatReachesNoLoader) {
  TempDir dir;
  pellix::testing::sparse_file(dir / "download.jpg", 10ull << 30);
  write_photo(dir / "png-named.png", 40, 20, 1);
  fs::rename(dir / "png-named.png", dir / "png-named.tif");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(photo_at(dir / "download.jpg", 320));
  EXPECT_FALSE(dimensions_at(dir / "download.jpg"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(dimensions_at(dir / "png-named.tif"), (PictureSize{40, 20})) << "the mark decides, not the name";
}

// A picture that starts right and goes on in zeros to 256 GiB (a damaged copy, an interrupted
// download), in every format the decoders read: given up on within the decoding time (the JPEG reader
// looks for its next mark to the end, which no reader reaches within that time), before it is read
// whole (WebP and GIF), or refused by the decoders; and never then handed to the player, which would
// read it whole for as long again.
TEST(PhotoThumbnail, APictureThatGoesOnInZerosIsGivenUpOnWithinItsTimeAndMemory) {
  TempDir dir;
  // Started first, so that the JPEG, tried first, reaches its reader.
  ASSERT_TRUE(start_imaging());
  const auto started = std::chrono::steady_clock::now();
  for (std::string format : {"jpg", "png", "gif", "webp", "tif", "heic"}) {
    SCOPED_TRACE(format);
    const fs::path file = dir / ("damaged." + format);
    if (format == "jpg") {
      write_file(file, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20));
    } else if (format == "heic") {
      // Made by the library's own program: its HEIF encoder keeps a block for good, which the leak
      // check would lay at this test's door.
      write_photo(dir / "real-heic.png", 64, 48, 1);
      const auto made = fmt::format("vips copy '{}' '{}'", (dir / "real-heic.png").string(), (dir / "real.heic").string());
      ASSERT_EQ(std::system(made.c_str()), 0);
      write_file(file, read_file(dir / "real.heic").substr(0, 32));
    } else {
      write_photo(dir / ("real." + format), 64, 48, 1);
      write_file(file, read_file(dir / ("real." + format)).substr(0, 32));
    }
    ASSERT_EQ(::truncate(file.c_str(), 256ll << 30), 0);
    EXPECT_FALSE(dimensions_at(file));
    auto picture = thumbnail_at(file, 320, nullptr, dir.path);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), ThumbError::failed(file.string())) << picture.error().text();
  }
  // The JPEG is read twice (for its size, then for its picture), each for the decoding time: read to
  // its end, either takes minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
}

// A reader still going once the picture's time is up has its reads refused, and the picture is none.
TEST(PhotoThumbnail, ADecodeOutlastingItsTimeGivesNoPicture) {
  TempDir dir;
  write_photo(dir / "a.png", 400, 300, 1);
  auto input = media_input_at(dir / "a.png");
  ASSERT_TRUE(input);
  PictureBudget spent{std::chrono::seconds(0)};
  EXPECT_FALSE(decode_photo(*input, 320, spent));
  EXPECT_TRUE(spent.spent());
  PictureBudget ample;
  EXPECT_TRUE(decode_photo(*input, 320, ample));
  EXPECT_FALSE(ample.spent());
}

// What making a picture can only end in, told before any permit is taken.
TEST(ThumbnailRefusal, TellsWhatCanOnlyFailAndLetsTheRestBeMade) {
  TempDir dir;
  write_file(dir / "song.mp3", "ID3");
  pellix::testing::sparse_file(dir / "download.jpg", 10ull << 30);
  pellix::testing::sparse_file(dir / "download.mkv", 1ull << 30);
  write_file(dir / "broken.jpg", "this is no picture at all");
  write_photo(dir / "real.jpg", 40, 20, 1);
  const MpvApi some_player{};
  struct Case {
    std::string name;
    bool readable;
    const MpvApi* mpv;
    std::optional<ThumbError> refusal;
  };
  auto at = [&](const char* name) { return (dir / name).string(); };
  const Case cases[] = {
      {"song.mp3", true, &some_player, ThumbError::not_media(at("song.mp3"))},
      {"real.jpg", false, &some_player, ThumbError::failed(at("real.jpg"))},
      {"real.jpg", false, nullptr, ThumbError::no_mpv()},
      {"download.jpg", true, &some_player, ThumbError::failed(at("download.jpg"))},
      {"download.jpg", true, nullptr, ThumbError::failed(at("download.jpg"))},
      // A video goes to the player, and a photo with a mark may still be one it reads.
      {"download.mkv", true, &some_player, std::nullopt},
      {"broken.jpg", true, &some_player, std::nullopt},
      {"real.jpg", true, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thumbnail_refusal(dir / c.name, c.readable ? media_input_at(dir / c.name) : std::nullopt, c.mpv), c.refusal);
  }
}

// ---- The cache ----

namespace {

struct CacheFixture {
  TempDir dir;
  Runtime rt{2, 2};
  AsyncSemaphore permits{2};
  std::atomic<std::uint64_t> made{0};
  std::atomic<int> calls{0};
  ThumbnailIdentity id{1, 2, 3, 4};

  // What the pictures are made of (the makers here never read it).
  MediaInput input = [this] {
    write_file(dir / "a.jpg", "a");
    return *media_input_at(dir / "a.jpg");
  }();

  ThumbnailCache cache(ThumbnailCache::Maker make = {}) {
    if (!make) make = [this](const fs::path&, const MediaInput&, std::uint32_t edge) -> std::expected<std::string, ThumbError> {
      ++calls;
      return fmt::format("picture at {}", edge);
    };
    return {dir / "thumbs", &permits, &made, &rt.blocking_pool(), std::move(make), "phone"};
  }

  std::expected<std::string, HostError> get(const ThumbnailCache& c, std::uint32_t size = 300,
                                            std::int64_t mtime = 100) {
    return pellix::host::testing::run(rt, cached_thumbnail(c, "Photos/a.jpg", 10, mtime, id, size, dir / "a.jpg", input));
  }

  std::size_t stray_temporaries() {
    std::size_t n = 0;
    if (!fs::exists(dir / "thumbs")) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "thumbs"))
      if (entry.path().extension() == ".tmp") ++n;
    return n;
  }
};

}  // namespace

TEST(ThumbnailCacheTest, MakesOnceThenAnswersFromTheCache) {
  CacheFixture f;
  auto cache = f.cache();
  EXPECT_EQ(f.get(cache).value(), "picture at 320");
  EXPECT_EQ(f.get(cache).value(), "picture at 320");
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(f.made, 1u);
  EXPECT_EQ(read_file(thumbnail_path(f.dir / "thumbs", "Photos/a.jpg", 10, 100, 320, f.id)), "picture at 320");
  EXPECT_EQ(f.stray_temporaries(), 0u);

  // The other edge and a touched file are other pictures.
  EXPECT_EQ(f.get(cache, 1000).value(), "picture at 1600");
  EXPECT_EQ(f.get(cache, 300, 101).value(), "picture at 320");
  EXPECT_EQ(f.calls, 3);
  EXPECT_TRUE(fs::exists(thumbnail_path(f.dir / "thumbs", "Photos/a.jpg", 10, 100, 320, f.id))) << "the old one stays";
}

TEST(ThumbnailCacheTest, FailuresAreReportedAndLeaveNoCacheFile) {
  CacheFixture f;
  auto refused = f.get(f.cache([](const fs::path& file, const MediaInput&, std::uint32_t) -> std::expected<std::string, ThumbError> {
    return std::unexpected(ThumbError::failed(file.string()));
  }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HostError::Kind::NotFound);
  EXPECT_EQ(refused.error().text(), fmt::format("could not make a picture of {}", (f.dir / "a.jpg").string()));

  auto panicked = f.get(f.cache([](const fs::path&, const MediaInput&, std::uint32_t) -> std::expected<std::string, ThumbError> {
    throw std::runtime_error("decoder fell over");
  }));
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind(), HostError::Kind::BadRequest);
  EXPECT_EQ(panicked.error().text(), "the thumbnail panicked: decoder fell over");

  EXPECT_FALSE(fs::exists(thumbnail_path(f.dir / "thumbs", "Photos/a.jpg", 10, 100, 320, f.id)));
  EXPECT_EQ(f.permits.available(), 2u) << "the permit is given back on every way out";
  EXPECT_EQ(f.made, 0u);
}

TEST(ThumbnailCacheTest, AnUnwritableCacheFileStillAnswersEveryRequest) {
  CacheFixture f;
  // A folder where the cache file's folder should be: the picture cannot be stored.
  fs::path target = thumbnail_path(f.dir / "thumbs", "Photos/a.jpg", 10, 100, 320, f.id);
  fs::create_directories(f.dir / "thumbs");
  write_file(f.dir / "thumbs" / target.parent_path().filename(), "in the way");
  auto cache = f.cache();
  EXPECT_EQ(f.get(cache).value(), "picture at 320");
  EXPECT_EQ(f.get(cache).value(), "picture at 320");
  EXPECT_EQ(f.calls, 2);
}

// A cache file that can be neither read nor stored is no hit: the picture is made and answered
// every time, and no temporary file stays behind.
TEST(ThumbnailCacheTest, ACacheFileThatCannotBeKeptStillAnswersEveryRequest) {
  enum class Way { FolderInItsPlace, FullDrive };
  for (Way way : {Way::FolderInItsPlace, Way::FullDrive}) {
    SCOPED_TRACE(static_cast<int>(way));
    CacheFixture f;
    fs::path target = thumbnail_path(f.dir / "thumbs", "Photos/a.jpg", 10, 100, 320, f.id);
    std::optional<pellix::platform::InjectedReplaceFailure> full;
    if (way == Way::FolderInItsPlace) write_file(target / "x", "");
    else full.emplace(target, pellix::platform::ReplaceStep::Write, ENOSPC);
    auto cache = f.cache();
    EXPECT_EQ(f.get(cache).value(), "picture at 320");
    EXPECT_EQ(f.get(cache).value(), "picture at 320");
    EXPECT_EQ(f.calls, 2);
    EXPECT_EQ(f.stray_temporaries(), 0u);
  }
}

TEST(ThumbnailCacheTest, NoMorePicturesAreMadeAtOnceThanThereArePermits) {
  CacheFixture f;
  std::atomic<int> running{0}, most{0};
  auto cache = f.cache([&](const fs::path&, const MediaInput&, std::uint32_t) -> std::expected<std::string, ThumbError> {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --running;
    return "picture";
  });
  AsyncSemaphore one(1);
  cache.permits = &one;
  std::vector<std::future<std::expected<std::string, HostError>>> pending;
  for (int i = 0; i < 4; ++i) {
    pending.push_back(std::async(std::launch::async, [&, i] {
      return pellix::host::testing::run(f.rt, cached_thumbnail(cache, fmt::format("p{}.jpg", i), 1, 1, f.id, 300,
                                                                f.dir / "a.jpg", f.input));
    }));
  }
  for (auto& p : pending) EXPECT_TRUE(p.get());
  EXPECT_EQ(most, 1);
}

// A damaged file asked for by any spelling of its path: decoded once, and then answered at once for
// every spelling until the file itself changes (its inode, its times), for its decode gave the verdict
// on its bytes, not on the text asked.
TEST(ThumbnailCacheTest, AFileThatCouldNotBeMadeIsRememberedWhateverTheSpellingOfItsPath) {
  CacheFixture f;
  ThumbnailWork work;
  auto cache = f.cache([&](const fs::path& file, const MediaInput&, std::uint32_t) -> std::expected<std::string, ThumbError> {
    ++f.calls;
    return std::unexpected(ThumbError::failed(file.string()));
  });
  cache.work = &work;
  auto ask = [&](std::string path, const ThumbnailIdentity& id, std::int64_t mtime = 100) {
    return pellix::host::testing::run(f.rt, cached_thumbnail(cache, std::move(path), 10, mtime, id, 300, f.dir / "a.jpg", f.input));
  };
  const auto could_not_make = fmt::format("could not make a picture of {}", (f.dir / "a.jpg").string());
  for (const char* spelling : {"Photos/a.jpg", "./Photos/a.jpg", "././Photos/a.jpg", "Photos//a.jpg", "Photos/a.jpg/",
                               "Photos\\a.jpg"}) {
    SCOPED_TRACE(spelling);
    auto answer = ask(spelling, f.id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), could_not_make);
  }
  EXPECT_EQ(f.calls, 1) << "each spelling decoded the file again";
  // Another file at that path, the same file changed, or the same file touched: made anew.
  EXPECT_FALSE(ask("Photos/a.jpg", {f.id.device, f.id.inode + 1, f.id.changed_seconds, f.id.changed_nanos}));
  EXPECT_FALSE(ask("Photos/a.jpg", {f.id.device, f.id.inode, f.id.changed_seconds, f.id.changed_nanos + 1}));
  EXPECT_FALSE(ask("Photos/a.jpg", f.id, 101));
  EXPECT_EQ(f.calls, 4);
  EXPECT_EQ(f.permits.available(), 2u);
}

// Requests for one file by two spellings of its path at once: the second waits for the first's making
// and takes its answer, with no permit and no decode of its own.
TEST(ThumbnailCacheTest, TwoSpellingsOfOnePathAskedAtOnceShareOneMaking) {
  CacheFixture f;
  ThumbnailWork work;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto cache = f.cache([&](const fs::path&, const MediaInput&, std::uint32_t) -> std::expected<std::string, ThumbError> {
    ++f.calls;
    released.wait();
    return "picture";
  });
  cache.work = &work;
  auto ask = [&](std::string path) {
    return std::async(std::launch::async, [&, path] {
      return pellix::host::testing::run(f.rt, cached_thumbnail(cache, path, 10, 100, f.id, 300, f.dir / "a.jpg", f.input));
    });
  };
  auto first = ask("Photos/a.jpg");
  ASSERT_TRUE(pellix::testing::eventually([&] { return f.calls == 1; }));
  auto second = ask("./Photos//a.jpg");
  // Keyed by the text asked, the second had a making of its own and decoded the file again.
  ASSERT_TRUE(pellix::testing::eventually([&] { return work.waiting() == 1 || f.calls > 1; }));
  release.set_value();
  EXPECT_EQ(work.waiting(), 1u);
  EXPECT_EQ(first.get().value(), "picture");
  EXPECT_EQ(second.get().value(), "picture");
  EXPECT_EQ(f.calls, 1);
}

TEST(ThumbnailCacheFiles, YieldsTheFilesOfSubfoldersOnly) {
  TempDir dir;
  write_file(dir / "loose.jpg", "x");
  write_file(dir / "ab" / "ab01.jpg", "x");
  write_file(dir / "ab" / "whatever.name", "x");
  write_file(dir / "cd" / "cd02.jpg", "x");
  std::set<fs::path> found;
  for (const auto& entry : thumbnail_cache_files(dir.path)) found.insert(entry.path);
  EXPECT_EQ(found, (std::set<fs::path>{dir / "ab" / "ab01.jpg", dir / "ab" / "whatever.name", dir / "cd" / "cd02.jpg"}));
  EXPECT_TRUE(thumbnail_cache_files(dir / "missing").empty());
}

TEST(PruneThumbnails, KeepsTheNewestFilesUpToTheLimit) {
  TempDir dir;
  constexpr std::size_t limit = 40;
  for (std::size_t i = 0; i < limit; ++i) {
    fs::path file = dir / fmt::format("{:02x}", i % 7) / fmt::format("{:06}.jpg", i);
    write_file(file, "");
    // Two files share each time, so the path decides between them.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24) +
                                  std::chrono::seconds(static_cast<long>(i / 2)));
  }
  prune_thumbnails(dir.path, limit);
  EXPECT_EQ(thumbnail_cache_files(dir.path).size(), limit) << "at the limit nothing goes";

  // Three more, written last: the three oldest go, the smaller path of a pair first.
  for (std::size_t i = limit; i < limit + 3; ++i) write_file(dir / "ff" / fmt::format("{:06}.jpg", i), "");
  prune_thumbnails(dir.path, limit);
  EXPECT_EQ(thumbnail_cache_files(dir.path).size(), limit);
  EXPECT_FALSE(fs::exists(dir / "00" / "000000.jpg"));
  EXPECT_FALSE(fs::exists(dir / "01" / "000001.jpg"));
  EXPECT_FALSE(fs::exists(dir / "02" / "000002.jpg"));
  EXPECT_TRUE(fs::exists(dir / "03" / "000003.jpg"));
  EXPECT_TRUE(fs::exists(dir / "ff" / fmt::format("{:06}.jpg", limit)));
}

// ---- Through the real player ----

namespace {

class PlayerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    videos_ = new TempDir;
    have_ffmpeg_ = pellix::testing::ffmpeg(
                       fmt::format("-f lavfi -i testsrc=size=640x360:rate=25:duration=3 -pix_fmt yuv420p {}",
                                   (*videos_ / "clip.mp4").string())) &&
                   pellix::testing::ffmpeg(fmt::format(
                       "-f lavfi -i color=c=black:size=400x300:rate=25:duration=2 -pix_fmt yuv420p {}",
                       (*videos_ / "dark.mkv").string())) &&
                   pellix::testing::ffmpeg(fmt::format("-f lavfi -i sine=frequency=440:duration=1 {}",
                                                             (*videos_ / "tone.wav").string()));
  }
  static void TearDownTestSuite() {
    delete videos_;
    videos_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(have_ffmpeg_) << "the test videos could not be made";
    ASSERT_TRUE(start_imaging());
    api_ = open_mpv();
    ASSERT_NE(api_, nullptr) << "libmpv is not installed";
  }

  static fs::path video(std::string_view name) { return *videos_ / name; }

  static inline TempDir* videos_ = nullptr;
  static inline bool have_ffmpeg_ = false;
  const MpvApi* api_ = nullptr;
  TempDir temp_;
};

}  // namespace

TEST_F(PlayerTest, ProbesThePictureSizeOfAVideoButNotOfSound) {
  EXPECT_EQ(video_size_at(api_, video("clip.mp4")), (Size{640, 360}));
  EXPECT_EQ(video_size_at(api_, video("tone.wav")), std::nullopt);
  EXPECT_EQ(video_size_at(api_, video("missing.mp4")), std::nullopt);
  EXPECT_EQ(video_size_at(nullptr, video("clip.mp4")), std::nullopt);
}

TEST_F(PlayerTest, AVideoThumbnailIsOneFrameScaledToTheEdge) {
  auto picture = thumbnail_at(video("clip.mp4"), 320, api_, temp_.path);
  ASSERT_TRUE(picture) << picture.error().text();
  EXPECT_EQ(size_of_jpeg(*picture), (Size{320, 180}));
  auto large = thumbnail_at(video("clip.mp4"), 1600, api_, temp_.path);
  ASSERT_TRUE(large);
  EXPECT_EQ(size_of_jpeg(*large), (Size{640, 360})) << "never enlarged";
  EXPECT_TRUE(frame_folders(temp_.path).empty());
}

TEST_F(PlayerTest, LinksPlantedAtPredictableFrameFolderNamesAreNeverUsed) {
  // Another user links every name the host could predict to a folder of theirs holding a picture.
  TempDir other;
  write_photo(other / "planted.png", 100, 100, 1);
  std::set<fs::path> planted;
  for (int n = 0; n < 512; ++n) {
    fs::path link = temp_ / fmt::format("pellix-frame-{}-{}", ::getpid(), n);
    fs::create_directory_symlink(other.path, link);
    planted.insert(link);
  }
  auto picture = thumbnail_at(video("clip.mp4"), 320, api_, temp_.path);
  ASSERT_TRUE(picture) << picture.error().text();
  EXPECT_EQ(size_of_jpeg(*picture), (Size{320, 180})) << "the video's frame, not the planted picture";
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(other.path)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<fs::path>{"planted.png"})) << "no frame reached the other user's folder";
  auto left = frame_folders(temp_.path);
  EXPECT_EQ(std::set<fs::path>(left.begin(), left.end()), planted) << "the planted links are left alone";
}

TEST_F(PlayerTest, ADarkVideoStillGivesItsFirstDarkFrame) {
  auto picture = thumbnail_at(video("dark.mkv"), 320, api_, temp_.path);
  ASSERT_TRUE(picture) << picture.error().text();
  EXPECT_EQ(size_of_jpeg(*picture), (Size{320, 240}));
  Image decoded = open_jpeg(*picture);
  ASSERT_TRUE(decoded);
  EXPECT_LT(mean_grey(decoded.get()).value(), dark_frame_limit);
  EXPECT_TRUE(frame_folders(temp_.path).empty());
}

TEST_F(PlayerTest, AVideoThePlayerCannotReadGivesNoPicture) {
  write_file(temp_ / "broken.mkv", "no video in here");
  auto picture = thumbnail_at(temp_ / "broken.mkv", 320, api_, temp_.path);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().text(), fmt::format("could not make a picture of {}", (temp_ / "broken.mkv").string()));
  EXPECT_TRUE(frame_folders(temp_.path).empty());
}

// A grab the player did not finish (its time ran out before a frame, on a busy machine; no attempt could
// start, with no room for its folder) says nothing of the file: it is answered as a picture that could
// not be made, and the next ask makes the picture. A video the player reads to its end without a frame
// is remembered, and the next ask is answered at once.
TEST_F(PlayerTest, AGrabThePlayerDidNotFinishIsTriedAgainAndAnUnreadableVideoIsNot) {
  write_file(temp_ / "broken.mkv", "no video in here");
  struct Case {
    const char* what;
    fs::path video;
    std::chrono::steady_clock::duration first_time;
    fs::path first_temp;
    bool second_made;
    int grabs;
  };
  const Case cases[] = {
      {"no time at all", video("clip.mp4"), std::chrono::steady_clock::duration::zero(), temp_.path, true, 2},
      {"time for less than a frame", video("clip.mp4"), std::chrono::milliseconds(1), temp_.path, true, 2},
      {"no folder for the frames", video("clip.mp4"), video_frame_time, temp_ / "gone", true, 2},
      {"no video in the file", temp_ / "broken.mkv", video_frame_time, temp_.path, false, 1},
  };
  const std::string_view points[] = {"15%", "35%", "55%"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Runtime rt{2, 2};
    AsyncSemaphore permits{2};
    std::atomic<std::uint64_t> made{0};
    ThumbnailWork work;
    int grabs = 0;
    ThumbnailCache::Maker grab = [&](const fs::path& file, const MediaInput& in, std::uint32_t edge) {
      const bool first = grabs++ == 0;
      return grab_video_frame(api_, first ? c.first_temp : temp_.path, file, in, edge, points,
                              first ? c.first_time : video_frame_time);
    };
    ThumbnailCache cache{dir / "thumbs", &permits, &made, &rt.blocking_pool(), grab, "phone", &work};
    auto input = media_input_at(c.video);
    ASSERT_TRUE(input);
    auto ask = [&] {
      return pellix::host::testing::run(rt, cached_thumbnail(cache, "v.mkv", 1, 1, {7, 8, 9, 10}, 300, c.video, *input));
    };
    auto first = ask();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), fmt::format("could not make a picture of {}", c.video.string()));
    auto second = ask();
    EXPECT_EQ(second.has_value(), c.second_made) << (second ? "" : second.error().text());
    if (second) {
      EXPECT_EQ(size_of_jpeg(*second), (Size{320, 180}));
    }
    EXPECT_EQ(grabs, c.grabs);
    EXPECT_TRUE(frame_folders(temp_.path).empty());
  }
}

TEST_F(PlayerTest, APhotoTheDecodersCannotReadIsTakenFromItsStart) {
  // A video under a photo's name: the image decoders refuse it, the player reads it.
  fs::copy_file(video("clip.mp4"), temp_ / "odd.png");
  auto picture = thumbnail_at(temp_ / "odd.png", 320, api_, temp_.path);
  ASSERT_TRUE(picture) << picture.error().text();
  EXPECT_EQ(size_of_jpeg(*picture), (Size{320, 180}));
}

TEST_F(PlayerTest, AFileThatPointsToAVideoOutsideGivesNeitherPictureNorSize) {
  const auto& outside = OutsideVideo::shared();
  ASSERT_TRUE(fs::exists(outside.ts) && fs::exists(outside.mp4)) << "the outside video could not be made";
  for (const auto& pointer : pointers_to(outside)) {
    for (const char* name : {"evil.mkv", "evil.mp4", "evil.jpg"}) {
      SCOPED_TRACE(pointer.kind + " as " + name);
      auto file = temp_ / name;
      write_file(file, pointer.text);
      EXPECT_EQ(video_size_at(api_, file), std::nullopt);
      EXPECT_EQ(dimensions_at(file), std::nullopt);
      auto picture = thumbnail_at(file, 320, api_, temp_.path);
      ASSERT_FALSE(picture);
      EXPECT_EQ(picture.error().text(), fmt::format("could not make a picture of {}", file.string()));
      EXPECT_TRUE(frame_folders(temp_.path).empty());
    }
  }
}

// An empty file makes libvips end the process and a FIFO holds a reader forever: neither reaches a
// library, and each is a picture that could not be made and a video without a size.
TEST_F(PlayerTest, EmptyAndSpecialFilesGiveNeitherPictureNorSize) {
  std::vector<fs::path> files;
  for (const char* name : {"x.jpg", "x.jpeg", "x.JPG", "x.png", "x.gif", "x.webp", "x.tif", "x.heic", "x.bmp",
                           "x.mp4", "x.mkv"}) {
    write_file(temp_ / name, "");
    files.push_back(temp_ / name);
  }
  for (const char* name : {"fifo.jpg", "fifo.mkv"}) {
    ASSERT_EQ(::mkfifo((temp_ / name).c_str(), 0600), 0);
    files.push_back(temp_ / name);
  }
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(video_size_at(api_, file), std::nullopt);
    auto picture = thumbnail_at(file, 320, api_, temp_.path);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().text(), fmt::format("could not make a picture of {}", file.string()));
    EXPECT_TRUE(frame_folders(temp_.path).empty());
  }
}

TEST_F(PlayerTest, EveryContainerTheHostServesIsReadAndNoOther) {
  const std::string_view start[] = {"0"};
  for (const auto& sample : container_samples()) {
    if (!sample.video && !sample.picture) continue;
    SCOPED_TRACE(sample.file.filename().string());
    ASSERT_TRUE(fs::exists(sample.file)) << "the sample could not be made";
    if (sample.video) {
      EXPECT_EQ(video_size_at(api_, sample.file), (Size{176, 144}));
    } else {
      auto picture = grab_video_frame(api_, temp_.path, sample.file, media_input_at(sample.file), 320, start);
      ASSERT_TRUE(picture) << picture.error().text();
      EXPECT_EQ(size_of_jpeg(*picture), (Size{64, 48}));
    }
  }
  // A real video, in a container no media extension names.
  auto nut = temp_ / "other.mkv";
  ASSERT_TRUE(pellix::testing::ffmpeg(fmt::format(
      "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -pix_fmt yuv420p -f nut {}", nut.string())));
  EXPECT_EQ(video_size_at(api_, nut), std::nullopt);
}

// Every read media makes of a vault file goes through the vault's seam, and so does the descriptor of
// its own that the player is handed: a drive that fails those steps fails each entry point, which
// gives its answer from the same file once the drive reads again.
TEST_F(PlayerTest, EveryReadOfAVaultFileGoesThroughTheVaultsSeam) {
  using pellix::host::testing::FaultyFiles;
  using pellix::host::testing::FileStep;
  TempDir dir;
  const fs::path photo = dir / "a.jpg";
  write_photo(photo, 400, 200, 1);
  const fs::path zeros = dir / "zeros.jpg";
  pellix::testing::sparse_file(zeros, 1u << 20);
  const fs::path clip = video("clip.mp4");
  Runtime rt{2, 2};
  AsyncSemaphore permits{2};
  std::atomic<std::uint64_t> made{0};
  int cached = 0;
  const std::string_view start[] = {"0"};
  struct Case {
    const char* entry;
    fs::path file;
    std::function<bool(const MediaInput&)> answers;
  };
  const Case cases[] = {
      {"open_picture", photo, [](const MediaInput& in) { return Image(open_picture(in)) != nullptr; }},
      {"image_dimensions", photo, [](const MediaInput& in) { return image_dimensions(in).has_value(); }},
      {"decode_photo", photo, [](const MediaInput& in) { return decode_photo(in, 320) != nullptr; }},
      {"decode_file", photo, [](const MediaInput& in) { return decode_file(in) != nullptr; }},
      {"make_thumbnail", photo,
       [&](const MediaInput& in) { return make_thumbnail(photo, in, 320, nullptr, temp_.path).has_value(); }},
      // Its answer for a photo that starts with zeros: refused, since no reader would take it.
      {"thumbnail_refusal", zeros, [&](const MediaInput& in) { return thumbnail_refusal(zeros, in, api_).has_value(); }},
      {"cached_thumbnail", photo,
       [&](const MediaInput& in) {
         ThumbnailCache cache{dir / fmt::format("thumbs-{}", cached++), &permits, &made, &rt.blocking_pool(), {}, "phone"};
         return pellix::host::testing::run(rt, cached_thumbnail(cache, "a.jpg", 1, 1, {}, 320, photo, in)).has_value();
       }},
      {"probe_video_size", clip, [&](const MediaInput& in) { return probe_video_size(api_, in).has_value(); }},
      {"grab_video_frame", clip,
       [&](const MediaInput& in) { return grab_video_frame(api_, temp_.path, clip, in, 320, start).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto drive = std::make_shared<FaultyFiles>();
    auto input = media_input_at(c.file, drive);
    ASSERT_TRUE(input);
    {
      auto failing = drive->inject([](FileStep step, std::string_view) {
        return step == FileStep::Read || step == FileStep::Duplicate ? EIO : 0;
      });
      EXPECT_FALSE(c.answers(*input));
    }
    EXPECT_TRUE(c.answers(*input));
  }
}

TEST(Mpv, WithoutTheLibraryVideoPicturesFailWithNoMpv) {
  TempDir dir;
  const std::string_view points[] = {"15%"};
  write_file(dir / "a.mkv", "not looked at");
  auto picture = grab_video_frame(nullptr, dir.path, dir / "a.mkv", media_input_at(dir / "a.mkv"), 320, points);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error(), ThumbError::no_mpv());
}

TEST(Mpv, ALibraryWithoutTheEntryPointsDoesNotLoad) {
  auto loaded = load_mpv("libz.so.1");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("mpv_create"), std::string::npos) << loaded.error();
  EXPECT_FALSE(open_mpv_at(fs::path("libz.so.1")));
  EXPECT_FALSE(open_mpv_at(fs::path("/nowhere/libmpv.so.2")));
}

TEST(Mpv, ReadsUnsigned32BitProperties) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"640", 640},  {" +640\n", 640},           {"0", 0},         {"4294967295", 4294967295u},
      {"", {}},      {"+", {}},                  {"-", {}},        {"-1", {}},
      {"++1", {}},   {"4294967296", {}},         {"12a", {}},      {"1 2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mpv_u32(c.text), c.value) << "'" << c.text << "'";
}

TEST(Mpv, TheLibraryBesideTheProgramIsLookedForInItsLibFolder) {
  auto beside = mpv_library_path();
  auto program = pellix::platform::program_path();
  ASSERT_TRUE(program);
  if (fs::exists(program->parent_path() / "lib" / "libmpv.so.2"))
    EXPECT_EQ(beside, program->parent_path() / "lib" / "libmpv.so.2");
  else
    EXPECT_EQ(beside, std::nullopt);
}
