#include "pellix/platform/attributes.h"

namespace pellix::platform {

bool is_hidden_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  return !(name.starts_with(".pellix-") && name.ends_with(".part"));
}

FileAttributes file_attributes(std::string_view name, mode_t mode) {
  return FileAttributes{(mode & S_IWUSR) == 0, is_hidden_name(name), false};
}

}  // namespace pellix::platform
