/*
 * Answers questions about the library from the shared host state and writes its two stores, the
 * item index and the collections, to disk. The views copy data out under a lock and leave the
 * lists out when the revision the caller knows is still current. A save passes a callback that
 * pairs a target path with a copy of the data, or gives none when there is nothing to write for
 * that vault. Failed saves are logged, not returned.
 */
#include "pellix/host/media/library.h"

#include "pellix/host/core/log.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/text.h"
#include "pellix/host/media/art.h"
#include "pellix/platform/files.h"

namespace pellix::host {

namespace fs = std::filesystem;

// The index stays locked while the settings are locked twice inside it, so code that holds the
// settings must not then wait for the index: the two could deadlock.
LibraryView library_view(HostState& state, std::uint64_t known) {
  LibraryView v;
  auto library = state.library.index.lock();
  v.enabled = state.config.lock()->library_enabled;
  v.scanning = state.library.scanning.load();
  v.revision = library->revision;
  // With the index at revision 7, a caller that knows 7 gets no items and one that knows 6 gets
  // the list; at revision 0 the list goes out even to a caller that says 0. Empty items can thus
  // mean unchanged, switched off or truly empty.
  if (v.enabled && (known != v.revision || v.revision == 0)) v.items = library->items;
  v.sections = state.config.lock()->sections;
  return v;
}

CollectionsView collections_view(HostState& state, std::uint64_t known) {
  CollectionsView v;
  auto collections = state.library.collections.lock();
  v.revision = collections->revision;
  v.scanning = state.library.scanning.load();
  if (known != v.revision || v.revision == 0) v.collections = collections->collections;
  return v;
}

// The locks are taken one after another, not nested, so the figures may come from slightly
// different moments.
LibraryStatus library_status(HostState& state) {
  LibraryStatus s;
  {
    auto config = state.config.lock();
    s.enabled = config->library_enabled;
    s.posters = config->posters;
    s.hasKey = !text::trim(config->tmdb_key).empty();
  }
  s.scanning = state.library.scanning.load();
  {
    auto collections = state.library.collections.lock();
    s.videos = collections->collections.videos.size();
    s.music = collections->collections.music.size();
    s.photos = collections->collections.photos.size();
  }
  auto library = state.library.index.lock();
  for (const auto& item : library->items) {
    if (item.kind == ItemKind::Film) ++s.films;
    if (item.kind == ItemKind::Series) ++s.series;
    // The counts overlap: an uncertain film with art adds one to films, uncertain and withArt.
    if (item.confidence < certain_confidence) ++s.uncertain;
    if (item.hasArt) ++s.withArt;
  }
  s.scannedAt = library->scanned_at;
  return s;
}

std::optional<fs::path> library_index_file(HostState& state) {
  auto vault = vault_path(state);
  if (!vault) return std::nullopt;
  return library_index_path(data_dir(state), *vault);
}

fs::path library_index_file_for(HostState& state, const fs::path& vault) {
  return library_index_path(data_dir(state), vault);
}

void store_library_index(HostState& state, const fs::path& vault, std::uint64_t generation) {
  auto saved = state.library.index_saves.save([&]() -> std::optional<json::StoreSnapshot<Library>> {
    // Switched off meanwhile: the switch has taken the file away, and it stays away.
    if (!library_enabled(state)) return std::nullopt;
    auto target = library_index_file_for(state, vault);
    auto library = state.library.index.lock();
    // Compared with the index locked, and the copy below is made under that same lock, so another
    // vault's items cannot slip in between.
    if (state.vault.generation->load() != generation) return std::nullopt;
    return json::StoreSnapshot<Library>{std::move(target), *library};
  });
  if (!saved) logger(server_target)->warn("could not save the library index: {}", saved.error().message);
}

namespace {

void log_collections_save(const std::expected<void, json::SaveError>& saved) {
  if (!saved) logger(server_target)->warn("could not save the collections: {}", saved.error().message);
}

}  // namespace

void store_collections(HostState& state) {
  // The copy and its file are taken together: between a vault choice and the reload the settings
  // name the next vault while these are still the last one's.
  log_collections_save(state.library.collections_saves.save([&]() -> std::optional<json::StoreSnapshot<Stored>> {
    auto copy = state.library.collections.copy();
    if (!copy.file) return std::nullopt;
    // The path is moved out first; after the whole copy is moved it could no longer be read from
    // there.
    return json::StoreSnapshot<Stored>{std::move(*copy.file), std::move(copy)};
  }));
}

void store_collections(HostState& state, const fs::path& vault, std::uint64_t generation) {
  log_collections_save(state.library.collections_saves.save([&]() -> std::optional<json::StoreSnapshot<Stored>> {
    auto target = collections_path(data_dir(state), vault);
    auto collections = state.library.collections.lock();
    if (state.vault.generation->load() != generation) return std::nullopt;
    return json::StoreSnapshot<Stored>{std::move(target), *collections};
  }));
}

std::optional<std::string> read_library_art(HostState& state, std::string_view id) {
  if (id.empty() || id.size() > 64) return std::nullopt;
  // Letters and digits alone keep separators and dots out of the file name, so "../x" fails at its
  // first character.
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return std::nullopt;
  }
  auto folder = state.config_path.parent_path();
  if (folder.empty()) return std::nullopt;
  // A folder, a missing file or a failed read: no poster.
  auto bytes = platform::read_whole_file(media::art_path(folder, id));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace pellix::host
