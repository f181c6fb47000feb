#pragma once
// Files of a test's folder as the vault hands them to media: found in a vault of the folder that holds
// them and opened there, every read through `files` (the system's, or a test's wrapper that fails a
// step). None wherever the vault opens nothing readable (a missing file, a folder, a FIFO, a device,
// a link that leads out of the folder) or media refuses what it opened (an empty file).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/media/thumbs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/file_system.h"
#include "pellix/platform/files.h"

namespace pellix::host::testing {

inline std::optional<VaultFile> vault_file_at(
    const std::filesystem::path& path,
    std::shared_ptr<const platform::FileSystem> files = platform::system_files()) {
  auto folder = platform::canonical(path.parent_path());
  if (!folder) return std::nullopt;
  const Vault vault(VaultRoot(*folder, "Test", std::move(files)));
  auto found = vault.find(path.filename().string(), LastLink::Follow);
  if (!found) return std::nullopt;
  auto file = vault.open_regular(*found);
  if (!file) return std::nullopt;
  return std::move(*file);
}

inline std::optional<media::MediaInput> media_input_at(
    const std::filesystem::path& path,
    std::shared_ptr<const platform::FileSystem> files = platform::system_files()) {
  auto file = vault_file_at(path, std::move(files));
  if (!file) return std::nullopt;
  return media::MediaInput::of(std::move(*file));
}

// The picture work on such a file; none, as for a file it cannot read, where there is none.
inline std::optional<media::PictureSize> dimensions_at(const std::filesystem::path& path) {
  auto input = media_input_at(path);
  return input ? media::image_dimensions(*input) : std::nullopt;
}
inline media::Image photo_at(const std::filesystem::path& path, std::uint32_t edge) {
  auto input = media_input_at(path);
  return input ? media::decode_photo(*input, edge) : media::Image();
}
inline media::Image picture_at(const std::filesystem::path& path) {
  auto input = media_input_at(path);
  return input ? media::decode_file(*input) : media::Image();
}
inline std::optional<media::Size> video_size_at(const media::MpvApi* api, const std::filesystem::path& path) {
  auto input = media_input_at(path);
  return input ? media::probe_video_size(api, *input) : std::nullopt;
}
inline std::expected<std::string, media::ThumbError> thumbnail_at(const std::filesystem::path& path,
                                                                  std::uint32_t edge, const media::MpvApi* mpv,
                                                                  const std::filesystem::path& temp_folder) {
  return media::make_thumbnail(path, media_input_at(path), edge, mpv, temp_folder);
}

}  // namespace pellix::host::testing
