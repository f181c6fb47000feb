#pragma once
// Windows file attributes as the host reads them on Linux: read-only when the owner may not write,
// hidden when the name starts with "." except the host's own upload files (".pellix-*.part"), which
// must stay visible to the sweep of stale uploads; nothing is a system entry.

#include <string_view>

#include <sys/stat.h>

namespace pellix::platform {

struct FileAttributes {
  bool readonly = false;
  bool hidden = false;
  bool system = false;
};

// The temporary file of an unfinished upload: ".pellix-{id}.part", compared byte for byte.
bool is_upload_part_name(std::string_view name);
bool is_hidden_name(std::string_view name);
FileAttributes file_attributes(std::string_view name, mode_t mode);

}  // namespace pellix::platform
