#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "media_support.h"

namespace {

using namespace pellix::host;
using namespace pellix::host::media;
using pellix::host::testing::dimensions_at;
using pellix::host::testing::media_input_at;
using pellix::host::testing::photo_at;
using pellix::host::testing::picture_at;

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_imaging());
    dir_ = std::filesystem::temp_directory_path() / ("pellix-pictures-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A real picture of the given stored size, with an EXIF orientation when one is given.
  std::filesystem::path make(const std::string& name, int width, int height, int orientation = 0) {
    auto path = dir_ / name;
    VipsImage* image = nullptr;
    EXPECT_EQ(vips_black(&image, width, height, "bands", 3, nullptr), 0);
    if (orientation) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
    EXPECT_EQ(vips_image_write_to_file(image, path.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(image);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(Pictures, OrientationTurnsQuarterTurns) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    auto path = make("o" + std::to_string(orientation) + ".jpg", 400, 300, orientation);
    auto size = dimensions_at(path);
    ASSERT_TRUE(size) << orientation;
    if (orientation >= 5) EXPECT_EQ(*size, (PictureSize{300, 400})) << orientation;
    else EXPECT_EQ(*size, (PictureSize{400, 300})) << orientation;
  }
}

TEST_F(Pictures, FormatFromContentNotName) {
  // A PNG named .jpg is still read; a text file named .jpg is not a picture.
  auto png = make("really-png.png", 64, 48);
  std::filesystem::rename(png, dir_ / "named.jpg");
  EXPECT_EQ(dimensions_at(dir_ / "named.jpg"), (PictureSize{64, 48}));
  std::ofstream(dir_ / "text.jpg") << "not a picture";
  EXPECT_FALSE(dimensions_at(dir_ / "text.jpg"));
  EXPECT_FALSE(dimensions_at(dir_ / "missing.jpg"));
  // Brackets in a name are a name, never loader options.
  auto odd = make("odd.png", 10, 12);
  std::filesystem::rename(odd, dir_ / "odd.png[shrink=2]");
  EXPECT_EQ(dimensions_at(dir_ / "odd.png[shrink=2]"), (PictureSize{10, 12}));
}

TEST_F(Pictures, DamagedHeaderGivesNone) {
  auto path = make("cut.jpg", 400, 300);
  std::filesystem::resize_file(path, 20);
  EXPECT_FALSE(dimensions_at(path));
}

// libvips ends the process on an empty file and a FIFO never gives it an end: such files, and every
// other file that is not a regular one, are no picture and never reach the library.
TEST_F(Pictures, OnlyRegularFilesWithBytesReachTheLibrary) {
  for (const char* name : {"x.jpg", "x.jpeg", "x.JPG", "x.png", "x.gif", "x.webp", "x.tif", "x.heic", "x.bmp"}) {
    SCOPED_TRACE(name);
    std::ofstream(dir_ / name).close();
    EXPECT_FALSE(media_input_at(dir_ / name));
    EXPECT_FALSE(dimensions_at(dir_ / name));
    EXPECT_FALSE(photo_at(dir_ / name, 320));
    EXPECT_FALSE(picture_at(dir_ / name));
  }

  auto real = make("real.png", 10, 12);
  struct Case {
    std::string what;
    std::function<std::filesystem::path()> make;
  };
  const Case refused[] = {
      {"a FIFO", [&] {
         EXPECT_EQ(::mkfifo((dir_ / "fifo.jpg").c_str(), 0600), 0);
         return dir_ / "fifo.jpg";
       }},
      {"a character device that never ends", [] { return std::filesystem::path("/dev/zero"); }},
      {"a character device that is empty", [] { return std::filesystem::path("/dev/null"); }},
      // Found in a vault of its own folder, to which the picture is outside.
      {"a link to a picture outside", [&] {
         std::filesystem::create_directory(dir_ / "in");
         std::filesystem::create_symlink(real, dir_ / "in" / "link.png");
         return dir_ / "in" / "link.png";
       }},
      {"a folder", [&] {
         std::filesystem::create_directory(dir_ / "folder.png");
         return dir_ / "folder.png";
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto path = c.make();
    EXPECT_FALSE(media_input_at(path));
    EXPECT_FALSE(dimensions_at(path));
    EXPECT_FALSE(photo_at(path, 320));
    EXPECT_FALSE(picture_at(path));
  }

  auto opened = media_input_at(real);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), static_cast<std::int64_t>(std::filesystem::file_size(real)));
  EXPECT_EQ(dimensions_at(real), (PictureSize{10, 12}));
  std::ofstream(dir_ / "one.png") << "x";
  EXPECT_FALSE(dimensions_at(dir_ / "one.png")) << "a single byte is read, and is no picture";
}

// The library is told the size the file had when it was checked; a file emptied or cut short after
// that is a read error to every loader, those that take the whole file at once among them. (A JPEG
// loader makes what it can of a picture that ends early; the process goes on either way.)
TEST_F(Pictures, AFileCutShortAfterItsCheckIsAReadError) {
  for (const char* name : {"cut.jpg", "cut.png", "cut.gif", "cut.webp", "cut.tif"}) {
    for (std::uintmax_t left : {0u, 30u}) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(left));
      auto path = make(name, 300, 200);
      auto input = media_input_at(path);
      ASSERT_TRUE(input);
      std::filesystem::resize_file(path, left);
      Image image = open_picture(*input);
      if (image) {
        Image decoded(vips_image_copy_memory(image.get()));
        if (std::string_view(name) != "cut.jpg") {
          EXPECT_FALSE(decoded);
        }
      }
      vips_error_clear();
    }
  }
}

}  // namespace
