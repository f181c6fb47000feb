/*
 * Derives attributes from a name and mode bits alone, without touching the disk: ".pellix-7.part"
 * comes out visible, ".bashrc" hidden.
 */
#include "pellix/platform/attributes.h"

namespace pellix::platform {

bool is_upload_part_name(std::string_view name) { return name.starts_with(".pellix-") && name.ends_with(".part"); }

bool is_hidden_name(std::string_view name) { return name.starts_with('.') && !is_upload_part_name(name); }

FileAttributes file_attributes(std::string_view name, mode_t mode) {
  return FileAttributes{(mode & S_IWUSR) == 0, is_hidden_name(name), false};
}

}  // namespace pellix::platform
