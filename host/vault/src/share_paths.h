#pragma once
// The share path helpers that resolve nothing: paths compared component by component, the withheld
// configuration folder, the names shown for entries, and the name rules of new entries.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/host/core/vault_state.h"
#include "pellix/platform/files.h"

namespace pellix::host {

class Vault;

// `path` is `prefix` or lies inside it, component by component ("/v/Media2" is not inside "/v/Media").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& prefix);
// The configuration folder as the vault check stores it: canonical when it exists.
std::filesystem::path withheld_folder(const std::filesystem::path& config_dir);

inline EntryIdentity identity_of(const platform::Metadata& meta) { return {meta.device, meta.inode}; }

// The share path of `name` in the folder at `folder`.
std::string joined_share(std::string_view folder, std::string_view name);
// Where an entry found at `share` lies on this machine, for messages and logs only: nothing is opened
// by it.
std::filesystem::path shown_path(const Vault& vault, std::string_view share);

// None when Windows allows the name, else the sentence that refuses it.
std::optional<std::string> check_windows_name(std::string_view name);

}  // namespace pellix::host
