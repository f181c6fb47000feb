#pragma once
// The vault part of the host state: the folder being served, its change feed and its open uploads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/memory_room.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/upload_table.h"
#include "pellix/host/core/watch_channel.h"
#include "pellix/platform/file_system.h"

namespace pellix::host {

class WatchHandle;

// An entry as the drive knows it, whatever its name.
struct EntryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const EntryIdentity&, const EntryIdentity&) = default;
};

// The vault folder that passed its check, shared with every pass that touches files in it. Its folder
// and the seam its jobs reach the drive through are the vault's own (host/vault's `Vault`, which alone
// opens anything by them); what the rest of the host may know of it is public.
class VaultRoot {
public:
  // `folder` is canonical; every job beneath it reaches the drive through `files`.
  VaultRoot(std::filesystem::path folder, std::string name, std::shared_ptr<const platform::FileSystem> files)
      : name(std::move(name)), root_(std::move(folder)), files_(std::move(files)) {}

  std::string name;
  bool writable = true;
  // The host's configuration folder (canonical), kept from devices even when the vault holds it.
  std::filesystem::path withheld = {};
  // The folder as chosen, before it was made canonical: it names the vault's stores.
  std::filesystem::path path = {};
  // The count of vault changes when this root began to be served; work begun under one generation
  // stores nothing once another is served.
  std::uint64_t generation = 0;
  // The folder that passed the check. Each job opens the folder afresh and acts only when it is still
  // this folder: held open while idle, it would keep its drive from being unmounted. None: whatever
  // the folder's path names.
  std::optional<EntryIdentity> identity = {};
  // The folder was a drive of its own (its file system not its parent's) when it passed the check:
  // once gone, only that drive mounted there again is the vault back.
  bool own_mount = false;
  // Which drive, when it was one of its own and could be asked.
  std::optional<platform::FileSystemIdentity> drive = {};
  // The folder is on one of the kernel's own file systems (a vault of /proc): it is served as a vault
  // that holds nothing.
  bool on_kernel_file_system = false;

private:
  friend class Vault;
  std::filesystem::path root_;
  // The drive as every job beneath the vault reaches it (tests put a wrapper between).
  std::shared_ptr<const platform::FileSystem> files_;
  // Whether the log has been told why an entry was left out that could not be told apart from the
  // kernel's own file systems: once while this root is served.
  std::shared_ptr<std::atomic<bool>> unsure_told_ = std::make_shared<std::atomic<bool>>(false);
};

// A per-vault store together with the file it belongs to, swapped together when the vault changes,
// so a save never writes one vault's store into another vault's file. No file: no vault chosen, and
// the store changes in memory only.
template <class T>
struct PerVault {
  T store;
  std::optional<std::filesystem::path> file;
};

struct VaultPart {
  AsyncShared<std::shared_ptr<const VaultRoot>> served;
  // While the vault is gone: the folder its path showed when a drive of its own went (the mount point
  // left behind), which is not the vault coming back. Guarded by `served`'s lock.
  std::optional<EntryIdentity> left_behind;
  // While the vault is gone: it was a drive of its own, so only that drive mounted at its path again
  // is it back, never a folder made or moved there, nor another drive. Its identity, when it could be
  // asked. Guarded by `served`'s lock.
  bool gone_drive = false;
  std::optional<platform::FileSystemIdentity> gone_drive_identity;
  // Counts vault changes; shared so that work holding it outlives the state.
  const std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  Watch<std::uint64_t> changed{0};
  AsyncShared<std::shared_ptr<WatchHandle>> change_sender;
  std::atomic<bool> gone{false};
  // Vault reloads run one at a time.
  AsyncShared<int> reload_lock;
  Guarded<Uploads> uploads{"uploads lock"};
  // Archives being built or waiting for their device, and the Read replies' buffers, each shared
  // among the devices.
  MemoryRoom archives{archive_memory_budget, most_for_one_device(archive_memory_budget)};
  MemoryRoom reads{read_reply_memory, most_for_one_device(read_reply_memory)};
};

}  // namespace pellix::host
