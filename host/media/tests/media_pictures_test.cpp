#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include <vips/vips.h>

#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"

namespace {

using namespace pellix::host;
using namespace pellix::host::media;

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imaging_ready());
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
    auto size = image_dimensions(path);
    ASSERT_TRUE(size) << orientation;
    if (orientation >= 5) EXPECT_EQ(*size, (PictureSize{300, 400})) << orientation;
    else EXPECT_EQ(*size, (PictureSize{400, 300})) << orientation;
  }
}

TEST_F(Pictures, FormatFromContentNotName) {
  // A PNG named .jpg is still read; a text file named .jpg is not a picture.
  auto png = make("really-png.png", 64, 48);
  std::filesystem::rename(png, dir_ / "named.jpg");
  EXPECT_EQ(image_dimensions(dir_ / "named.jpg"), (PictureSize{64, 48}));
  std::ofstream(dir_ / "text.jpg") << "not a picture";
  EXPECT_FALSE(image_dimensions(dir_ / "text.jpg"));
  EXPECT_FALSE(image_dimensions(dir_ / "missing.jpg"));
  // Brackets in a name are a name, never loader options.
  auto odd = make("odd.png", 10, 12);
  std::filesystem::rename(odd, dir_ / "odd.png[shrink=2]");
  EXPECT_EQ(image_dimensions(dir_ / "odd.png[shrink=2]"), (PictureSize{10, 12}));
}

TEST_F(Pictures, DamagedHeaderGivesNone) {
  auto path = make("cut.jpg", 400, 300);
  std::filesystem::resize_file(path, 20);
  EXPECT_FALSE(image_dimensions(path));
}

}  // namespace
