#include <cstddef>
#include <cstdint>
#include <mutex>

#include "pellix/catalog/catalog.h"

namespace pellix::catalog {

extern const std::uint8_t kEmbeddedBlob[];
extern const std::size_t kEmbeddedBlobSize;

const Catalog* catalog() {
  // Parsed on the first caller's thread, never at start-up; the result lasts for the process.
  static const Catalog* loaded = [] () -> const Catalog* {
    auto parsed = parse_catalog({kEmbeddedBlob, kEmbeddedBlobSize});
    auto* cat = std::get_if<Catalog>(&parsed);
    if (!cat || cat->keys.empty()) return nullptr;
    return new Catalog(std::move(*cat));
  }();
  return loaded;
}

}  // namespace pellix::catalog
