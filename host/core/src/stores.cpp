#include "pellix/host/core/stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "pellix/net/blake3.h"

namespace pellix::host {

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string vault_key(const std::filesystem::path& vault_path) {
  return net::blake3_hex(vault_path.native()).substr(0, 16);
}

std::filesystem::path vault_store_path(const std::filesystem::path& folder, std::string_view stem,
                                       const std::filesystem::path& vault_path) {
  return folder / fmt::format("{}-{}.json", stem, vault_key(vault_path));
}

std::expected<std::string, platform::IoError> read_store_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::IoError::last());
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const auto error = platform::IoError::last();
      ::close(fd);
      return std::unexpected(error);
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace pellix::host
