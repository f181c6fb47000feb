#include <chrono>

#include "pellix/host/media/index.h"
#include "pellix/host/media/text.h"
#include "pellix/net/blake3.h"

namespace pellix::host::media {

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string vault_key(const std::filesystem::path& vault_path) {
  const std::string& native = vault_path.native();
  std::string text;
  text.reserve(native.size());
  std::size_t at = 0;
  while (at < native.size()) {
    std::size_t before = at;
    if (next_char(native, at) < 0) text += "\xEF\xBF\xBD";  // U+FFFD
    else text.append(native, before, at - before);
  }
  return net::blake3_hex(text).substr(0, 16);
}

std::filesystem::path library_index_path(const std::filesystem::path& data_dir, const std::filesystem::path& vault_path) {
  return data_dir / ("library-" + vault_key(vault_path) + ".json");
}

bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at, std::uint64_t now_ms) {
  library.scanned_at = scanned_at;
  if (items == library.items) return false;
  library.items = std::move(items);
  library.revision = std::max(library.revision + 1, now_ms);
  return true;
}

bool replace_items(Library& library, std::vector<LibraryItem> items, std::int64_t scanned_at) {
  return replace_items(library, std::move(items), scanned_at, unix_millis());
}

}  // namespace pellix::host::media
