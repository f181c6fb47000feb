#include <cstddef>
#include <cstdint>
#include <mutex>

#include "pellix/catalog/catalog.h"

namespace pellix::catalog {

extern const std::uint8_t embedded_blob[];
extern const std::size_t embedded_blob_size;
extern const std::uint8_t embedded_kind;

CatalogKind embedded_catalog_kind() {
  return embedded_kind == std::uint8_t(CatalogKind::ShortList) ? CatalogKind::ShortList : CatalogKind::Full;
}

const Catalog* catalog() {
  // Parsed on the first caller's thread, never at start-up; the result lasts for the process.
  static const Catalog* loaded = [] () -> const Catalog* {
    auto parsed = parse_catalog({embedded_blob, embedded_blob_size});
    auto* cat = std::get_if<Catalog>(&parsed);
    if (!cat || cat->keys.empty()) return nullptr;
    cat->kind = embedded_catalog_kind();
    return new Catalog(std::move(*cat));
  }();
  return loaded;
}

}  // namespace pellix::catalog
