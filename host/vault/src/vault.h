#pragma once
// The served vault as the one way in: every job, walker and watcher that touches the vault's files
// goes through a Vault, which resolves share paths beneath the served folder (paths.h) and hands back
// what it opened (an entry, a folder, a file), never a path name into the vault, and reaches the drive
// through the host's file seam (platform/file_system.h) alone, which tests wrap to fail any step.
// A Vault is a view of the VaultRoot being served and holds nothing open while idle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/vault_state.h"
#include "pellix/host/vault/files.h"
#include "pellix/host/vault/paths.h"
#include "pellix/platform/file_system.h"

namespace pellix::host {

// The folder at `path` checked as a vault named `name`: a folder that can be opened, known from then
// on by its identity, and whether it is a drive of its own. Its jobs reach the drive through `files`.
std::expected<VaultRoot, HostError> check_vault_path(
    const std::filesystem::path& path, std::string_view name,
    std::shared_ptr<const platform::FileSystem> files = platform::system_files());
// The served folder opened for one job, which drops it when done. A path that no longer names the
// folder that passed the check (or names nothing) is a vault not connected.
std::expected<platform::Handle, HostError> open_vault_root(const VaultRoot& vault);
// Whether the path still names the folder that passed the check.
bool vault_connected(const VaultRoot& vault);

// A folder opened beneath another, and what the drive knows it as.
struct OpenedFolder {
  platform::Handle folder;
  EntryIdentity identity;
};

class Vault {
public:
  explicit Vault(const VaultRoot& root) : root_(&root) {}

  const VaultRoot& root() const { return *root_; }
  const platform::FileSystem& files() const { return *root_->files; }
  const std::string& name() const { return root_->name; }

  // The served folder, for one job; "{name} is not connected to the host right now" when the path no
  // longer names it.
  std::expected<platform::Handle, HostError> open_root() const { return open_vault_root(*root_); }
  bool connected() const { return vault_connected(*root_); }

  // The resolver (paths.h).
  std::expected<VaultEntry, HostError> find(std::string_view path, LastLink last) const {
    return find_entry(*root_, path, last);
  }
  std::expected<NewEntry, HostError> find_new(std::string_view path) const { return find_new_entry(*root_, path); }
  std::expected<platform::Handle, platform::IoError> find_folder_again(std::string_view cleaned,
                                                                       EntryIdentity identity) const {
    return host::find_folder_again(*root_, cleaned, identity);
  }
  std::expected<VaultEntry, HostError> follow_link(const platform::Handle& folder, std::string_view folder_share,
                                                   std::string_view name, std::string_view shown,
                                                   std::string_view from) const {
    return host::follow_link(*root_, folder, folder_share, name, shown, from);
  }
  std::expected<platform::File, platform::IoError> open_regular(const VaultEntry& found) const {
    return host::open_regular(*root_, found);
  }

  // The file jobs (files.h).
  std::expected<std::vector<DirEntry>, HostError> list(std::string_view path) const { return list_folder(*root_, path); }
  std::expected<DirEntry, HostError> stat(std::string_view path) const { return stat_entry(*root_, path); }
  std::expected<OpenRange, HostError> open_range(std::string_view path, std::uint64_t offset, std::uint64_t length) const {
    return host::open_range(*root_, path, offset, length);
  }
  std::expected<void, HostError> make_folder(std::string_view path) const { return host::make_folder(*root_, path); }
  std::expected<void, HostError> remove(std::string_view path, bool recursive) const {
    return remove_entry(*root_, path, recursive);
  }
  std::expected<void, HostError> move(std::string_view from, std::string_view to) const {
    return rename_entry(*root_, from, to);
  }
  std::expected<void, HostError> copy(std::string_view from, std::string_view to) const {
    return copy_entry(*root_, from, to);
  }
  std::expected<std::pair<std::uint64_t, std::uint64_t>, HostError> space() const { return vault_space(*root_); }
  bool probe(std::string_view path) const { return probe_entry(*root_, path); }

  // An upload's temporary file `name` in a folder found beneath the vault, for reading and writing,
  // made empty when missing; a link or anything but a regular file there is refused.
  std::expected<platform::File, platform::IoError> create_part(const platform::Handle& folder, std::string_view name) const {
    return files().open_or_create_at(folder, name, 0666);
  }
  // A file's data, or a folder's names, on the drive; `shown` names it to the syncs' watchers.
  std::expected<void, platform::IoError> sync(const platform::File& file, const std::filesystem::path& shown) const {
    return files().sync_file(file, shown);
  }
  std::expected<void, platform::IoError> sync(const platform::Handle& folder, const std::filesystem::path& shown) const {
    return files().sync_folder(folder, shown);
  }

  // The folder watcher's opens. The vault's root, for the top of the watch; and the folder `name` in
  // `folder`, opened without following a link (a link or anything but a folder there fails with
  // ENOTDIR), with what the drive knows it as.
  std::expected<OpenedFolder, HostError> open_watched_root() const;
  std::expected<OpenedFolder, platform::IoError> open_folder_at(const platform::Handle& folder,
                                                                std::string_view name) const;
  // The entries of a folder opened so, links not followed.
  std::expected<platform::FolderListing, platform::IoError> list_folder_at(const platform::Handle& folder) const {
    return files().list(folder);
  }

private:
  const VaultRoot* root_;
};

}  // namespace pellix::host
