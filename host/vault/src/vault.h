#pragma once
// The served vault as the one way in: every job, walker and watcher that touches the vault's files
// goes through a Vault, which resolves share paths beneath the served folder (resolve.h) and hands back
// what it opened (an entry, a folder, a file), never a path name into the vault, and reaches the drive
// through the host's file seam (platform/file_system.h) alone, which tests wrap to fail any step.
// A Vault owns the VaultRoot it serves (shared with every job that holds a copy) and holds nothing open
// while idle; the folder's path, the seam and the opens only the vault's own sources make stay inside
// it (Vault::Inside).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <sys/types.h>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/upload_table.h"
#include "pellix/host/core/vault_state.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/resolve.h"
#include "pellix/host/vault/share_paths.h"
#include "pellix/net/errors.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/file_system.h"

namespace asio {
class thread_pool;
}

namespace pellix::host {

class HostState;

// The folder at `path` checked as a vault named `name`: a folder that can be opened, known from then
// on by its identity, and whether it is a drive of its own. Its jobs reach the drive through `files`.
std::expected<VaultRoot, HostError> check_vault_path(const std::filesystem::path& path, std::string_view name,
                                                     std::shared_ptr<const platform::FileSystem> files);

// What the folder at a path is now, looked at through `files`: none when nothing that can be opened as
// a folder is there; whether it is a drive of its own (its file system not its parent's, or no parent
// to be seen); and, with `ask_drive`, which drive when it is one of its own and can be asked.
struct LookedFolder {
  std::optional<EntryIdentity> identity;
  bool own_mount = false;
  std::optional<platform::FileSystemIdentity> drive;
};
LookedFolder look_at_folder(const std::filesystem::path& path, const platform::FileSystem& files, bool ask_drive);

// A folder opened beneath another, and what the drive knows it as.
struct OpenedFolder {
  platform::Handle folder;
  EntryIdentity identity;
};

class WatchHandle;
struct UploadStart;

class Vault {
public:
  class Inside;

  explicit Vault(std::shared_ptr<const VaultRoot> root) : root_(std::move(root)) {}
  explicit Vault(VaultRoot root) : root_(std::make_shared<const VaultRoot>(std::move(root))) {}

  // What the rest of the host may know of it (its name, the stores' path, its generation).
  const VaultRoot& root() const { return *root_; }
  const std::string& name() const { return root_->name; }

  // The served folder, for one job, which drops it when done; "{name} is not connected to the host
  // right now" when the path no longer names the folder that passed the check (or names nothing).
  std::expected<platform::Handle, HostError> open_root() const;
  bool connected() const { return open_root().has_value(); }

  // The resolver (resolve.cpp).
  // The entry at a share path as a device sent it; the empty path is the root. Failures name the
  // cleaned path.
  std::expected<VaultEntry, HostError> find(std::string_view path, LastLink last) const;
  // The folder of a path about to be created and its last name, checked against the name rules;
  // failures name the cleaned parent.
  std::expected<NewEntry, HostError> find_new(std::string_view path) const;
  // The file an entry names, open for reading: only a regular file ever is (a folder fails with EISDIR,
  // anything else as "not a regular file"). It is opened by its name in the folder found, without
  // following a link, so an entry swapped meanwhile is refused rather than followed.
  std::expected<VaultFile, platform::IoError> open_regular(const VaultEntry& found) const;

  // The file jobs (jobs.cpp): plain synchronous calls for the blocking pool, none taking a lock.
  // The folder's entries from the listing alone (links count as files and are not followed), sorted
  // by their lower-cased names. Names that are not valid UTF-8 are left out.
  std::expected<std::vector<DirEntry>, HostError> list(std::string_view path) const;
  // One entry, links followed.
  std::expected<DirEntry, HostError> stat(std::string_view path) const;
  // At most `length` bytes from `offset` (nothing at or past the end), opened but not yet read, so that
  // it can be sent piece by piece.
  std::expected<OpenRange, HostError> open_range(std::string_view path, std::uint64_t offset,
                                                 std::uint64_t length) const;
  std::expected<void, HostError> make_folder(std::string_view path) const;
  std::expected<void, HostError> remove(std::string_view path, bool recursive) const;
  std::expected<void, HostError> move(std::string_view from, std::string_view to) const;
  // A file is written under a temporary name and moved into place; a folder is made at once and copied
  // into depth first, and what was copied before a failure stays. A link inside is copied as what it
  // leads to; one that leads out of the vault (or into the withheld folder) stops the copy, and so does
  // anything but a folder or a regular file.
  std::expected<void, HostError> copy(std::string_view from, std::string_view to) const;
  // (free for the host's user, total) bytes of the vault's drive, read from the folder opened as the
  // vault; zeros when they cannot be read. A vault not connected is the error of every other job.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, HostError> space() const;
  // Whether the entry or a folder on the way to it is hidden or a system entry; false when a part of
  // the path cannot be resolved.
  bool probe(std::string_view path) const;
  // The entry at `path` itself, when it is no folder: a link goes, never what it leads to. The sweep of
  // the uploads' leftovers.
  std::expected<void, HostError> remove_file(std::string_view path) const;

private:
  // The inside, for the vault's own members and its own functions named here, which hand it on to
  // what they call.
  Inside inside() const;
  friend std::filesystem::path shown_path(const Vault& vault, std::string_view share);
  friend std::expected<std::shared_ptr<WatchHandle>, HostError> start_watcher(const Vault& vault);
  friend asio::awaitable<std::expected<UploadStart, HostError>> begin_upload(
      UploadTable& uploads, asio::thread_pool& pool, const Vault& vault, std::string path, std::uint64_t size,
      bool overwrite, std::optional<std::string> resume,
      std::function<std::expected<net::Bytes, net::NetError>(std::size_t)> random, std::optional<std::string> owner);

  const platform::FileSystem& files() const { return *root_->files_; }
  const std::shared_ptr<const platform::FileSystem>& shared_files() const { return root_->files_; }
  const std::filesystem::path& folder() const { return root_->root_; }

  std::shared_ptr<const VaultRoot> root_;
};

// The vault's inside: the folder and the seam its jobs reach the drive through, and the opens beneath
// it that only the vault's own sources make. Only a Vault makes one, and hands it to its own members
// and the functions it befriends alone; defined here beside it, so that no other definition of it can
// be written.
class Vault::Inside {
public:
  const Vault& vault() const { return vault_; }
  const platform::FileSystem& files() const { return vault_.files(); }
  const std::filesystem::path& folder() const { return vault_.folder(); }

  // The folder at a cleaned share path, found again beneath the vault, when it is still the folder
  // `identity`; anything else there, or nothing, or a way out of the vault, is ENOENT (resolve.cpp).
  std::expected<platform::Handle, platform::IoError> find_folder_again(std::string_view cleaned,
                                                                       EntryIdentity identity) const;
  // What the link `name` in `folder` (found beneath the vault at `folder_share`) leads to, followed
  // beneath the vault; `shown` is what a link leading out or into the withheld folder is called, `from`
  // what other failures name.
  std::expected<VaultEntry, HostError> follow_link(const platform::Handle& folder, std::string_view folder_share,
                                                   std::string_view name, std::string_view shown,
                                                   std::string_view from) const;

  // An upload's temporary file `name` in a folder found beneath the vault, for reading and writing,
  // made empty when missing; a link or anything but a regular file there is refused.
  std::expected<platform::File, platform::IoError> create_part(const platform::Handle& folder, std::string_view name) const {
    return files().open_or_create_at(folder, name, 0666);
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

  // Whether `entry`, opened in `folder`, is left out of the vault as if it were not there: a mount of
  // one of the kernel's own file systems (proc, sysfs and the like), or anything at all in a vault that
  // is itself on one. Only a mount brings another file system beneath a folder, so only an entry on
  // another device than its folder is asked. An entry that cannot be told apart from them (its device
  // or its folder's cannot be had, the mount table cannot be read) is left out too, and the log told
  // why, once.
  bool left_out(const platform::Handle& folder, const platform::Handle& entry) const;
  // The same for an item a listing of `folder`, on device `folder_device`, gave.
  bool left_out(const platform::Handle& folder, const std::expected<dev_t, platform::IoError>& folder_device,
                const platform::ListedItem& item) const;

  // The host's configuration folder, when it lies inside the vault (share_paths.cpp): as a share path,
  // and as what the drive knows it as, which listings and copies leave out. Whether the entry at a
  // share path (as found, links resolved) is it or lies inside it; and whether it is or holds it.
  std::optional<std::string> withheld_share() const;
  std::optional<EntryIdentity> withheld_identity() const;
  bool is_withheld(std::string_view share) const;
  bool holds_withheld(std::string_view share) const;

  // What a file the vault opened holds, for the vault's own jobs.
  static const platform::File& file(const VaultFile& file) { return file.file_; }
  static platform::File take(VaultFile file) { return std::move(file.file_); }

private:
  friend class Vault;
  explicit Inside(Vault vault) : vault_(std::move(vault)) {}
  // Left out, since it cannot be told why not.
  bool unsure(std::string_view why) const;

  Vault vault_;
};

inline Vault::Inside Vault::inside() const { return Inside(*this); }

// The vault being served, or none while no drive is served.
asio::awaitable<std::optional<Vault>> vault_served(HostState& state);

}  // namespace pellix::host
