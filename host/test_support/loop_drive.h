#pragma once
// A drive of its own for the tests that mount: an ext4 image with a UUID and a label of its own,
// mounted through a loop device that goes with its mount. Only root may set up a loop device; where
// one cannot be, `make` says why and the test skips.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellix::host::testing {

class LoopDrive {
public:
  // A new 8 MiB ext4 image at `image`.
  static std::expected<LoopDrive, std::string> make(const std::filesystem::path& image, std::string_view label);

  // Mounts the image at `at` on the first free loop device; the device is let go when the mount goes.
  std::expected<void, std::string> mount_at(const std::filesystem::path& at) const;
  const std::filesystem::path& image() const { return image_; }

private:
  explicit LoopDrive(std::filesystem::path image) : image_(std::move(image)) {}
  std::filesystem::path image_;
};

}  // namespace pellix::host::testing
