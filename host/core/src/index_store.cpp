/*
 * Converts one vault's library to and from JSON text, and loads it from disk so that a failed read
 * or parse still yields a default Library.
 */
#include "pellix/host/core/index_store.h"

namespace pellix::host {

std::filesystem::path library_index_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path) {
  return vault_store_path(folder, library_store_stem, vault_path);
}

std::expected<Library, json::Error> parse_library_index(std::string_view bytes) { return json::read<Library>(bytes); }

std::string library_index_text(const Library& library) { return json::write(library); }

StoreLoad<Library> load_library_index(const std::filesystem::path& path, std::uint64_t now_ms) {
  StoreLoad<Library> loaded;
  auto bytes = platform::read_whole_file(path);
  // Leaves parse_error unset, so only bytes that were read but rejected report one.
  if (!bytes) return loaded;
  auto library = parse_library_index(*bytes);
  if (!library) {
    loaded.parse_error = std::move(library.error());
    return loaded;
  }
  loaded.value = std::move(*library);
  // With now_ms 900, a stored 500 becomes 900 but 1200 stays, so a clock set back never lowers it.
  if (loaded.value.revision != 0 && loaded.value.revision < now_ms) loaded.value.revision = now_ms;
  return loaded;
}

}  // namespace pellix::host
