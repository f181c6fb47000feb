/*
 * Makes an ext4 image and mounts it through a loop device. The image is made once by `make`; each
 * mount then opens it, asks the kernel for a free device, ties the two together and mounts the
 * result. Failures come back as text with the system's reason where there is one.
 */
#include "loop_drive.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace pellix::host::testing {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called before another call can change it.
std::string failed(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<LoopDrive, std::string> LoopDrive::make(const fs::path& image, std::string_view label) {
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return std::unexpected(failed("/dev/loop-control"));
  // -F lets mkfs work on a plain file without asking. The label and path stand in single quotes,
  // so neither may contain one.
  const auto command = fmt::format("mkfs.ext4 -q -F -L '{}' '{}' 8M >/dev/null 2>&1", label, image.native());
  if (std::system(command.c_str()) != 0) return std::unexpected("mkfs.ext4 could not make " + image.native());
  return LoopDrive(image);
}

std::expected<void, std::string> LoopDrive::mount_at(const fs::path& at) const {
  Fd control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
  if (control.fd < 0) return std::unexpected(failed("/dev/loop-control"));
  Fd backing{::open(image_.c_str(), O_RDWR | O_CLOEXEC)};
  if (backing.fd < 0) return std::unexpected(failed(image_.native()));
  // Another program may take the free device first: ask again.
  for (int tries = 0; tries < 8; ++tries) {
    // This only names a free device and does not reserve it, hence the EBUSY case below.
    const int number = ::ioctl(control.fd, LOOP_CTL_GET_FREE);
    if (number < 0) return std::unexpected(failed("a free loop device"));
    const auto device = fmt::format("/dev/loop{}", number);
    Fd loop{::open(device.c_str(), O_RDWR | O_CLOEXEC)};
    if (loop.fd < 0) return std::unexpected(failed(device));
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing.fd);
    // The kernel frees the device at its last use. `loop` must stay open until the mount holds the
    // device; if mounting fails, closing it frees the device.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.fd, LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      return std::unexpected(failed(device));
    }
    if (::mount(device.c_str(), at.c_str(), "ext4", 0, nullptr) != 0) return std::unexpected(failed("mounting " + device));
    return {};
  }
  return std::unexpected(std::string("no loop device stayed free"));
}

}  // namespace pellix::host::testing
