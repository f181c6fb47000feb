#pragma once
// The poster cache: one JPEG per library item in the "art" folder beside "host.json".

#include <filesystem>
#include <string_view>

namespace pellix::host::media {

// The folder joined with "art" and "{id}.jpg"; the id is not looked at here.
inline std::filesystem::path art_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / "art" / (std::string(id) + ".jpg");
}

}  // namespace pellix::host::media
