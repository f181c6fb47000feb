// The host's own picture readers on whatever bytes a vault file holds: the picture size that the
// collections pass reads, and the photo thumbnail (decoded, turned, scaled and encoded), each through
// the function the host calls, on a real file, with libvips started and its loaders blocked as host
// start does it. A library assertion or abort is a crash here as it is in the host.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/platform/files.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/file_system.h"

using namespace pellix::host::media;

namespace {

std::filesystem::path folder;
std::filesystem::path input;

void remove_folder() {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!start_imaging()) std::abort();
  std::string pattern = (std::filesystem::temp_directory_path() / "pellix-pictures-fuzz-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  folder = std::filesystem::canonical(pattern);
  input = folder / "input";
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  bool written = pellix::platform::write_all(fd, std::span<const std::uint8_t>(data, size)).has_value();
  ::close(fd);
  if (!written) std::abort();

  // Found and opened as the vault hands a file to the picture readers.
  const pellix::host::Vault vault(pellix::host::VaultRoot(folder, "Fuzz", pellix::platform::system_files()));
  auto found = vault.find(input.filename().string(), pellix::host::LastLink::Keep);
  if (!found) std::abort();
  auto file = vault.open_regular(*found);
  if (!file) std::abort();
  auto opened = MediaInput::of(std::move(*file));
  if (!opened) return 0;
  (void)image_dimensions(*opened);
  for (std::uint32_t edge : {32u, 320u}) {
    if (Image photo = decode_photo(*opened, edge)) (void)encode_jpeg(photo.get());
  }
  return 0;
}
