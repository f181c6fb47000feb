#pragma once
// Share-relative paths inside the served vault and the file jobs that read it: resolution that never
// leaves the vault, folder listings, one entry's description and the hidden test along a path.
// Plain synchronous functions for the blocking pool; none takes a lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/errors.h"

namespace pellix::host {

struct VaultRoot;

enum class EntryKind : std::uint8_t { Dir, File };

// One file or folder as devices see it.
struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;  // 0 for a folder
  std::int64_t mtime = 0;  // whole seconds since 1970, toward zero
  bool readonly = false;
  bool hidden = false;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// The canonical path of an existing entry inside the vault; the empty path is the root itself.
std::expected<std::filesystem::path, HostError> resolve_vault_path(const VaultRoot& vault, std::string_view path);

// The folder's entries from the listing alone (links count as files and are not followed), sorted
// by their lower-cased names. Names that are not valid UTF-8 are left out.
std::expected<std::vector<DirEntry>, HostError> list_folder(const VaultRoot& vault, std::string_view path);

// One entry, links followed.
std::expected<DirEntry, HostError> stat_entry(const VaultRoot& vault, std::string_view path);

// Whether the entry or a folder on the way to it is hidden or a system entry; false when a part of
// the path cannot be resolved.
bool probe_entry(const VaultRoot& vault, std::string_view path);

}  // namespace pellix::host
