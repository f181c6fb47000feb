#include "pellix/host/vault/vault.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/log_text.h"
#include "pellix/host/core/state.h"
#include "pellix/platform/drives.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// One line at the vault's opening naming what of the kernel's own is left out beneath it: the
// outermost mounts only, since nothing inside them is reached.
void tell_kernel_mounts_beneath(const fs::path& vault) {
  auto points = platform::kernel_mount_points();
  if (!points) return;
  std::set<fs::path> beneath;
  for (const auto& point : *points) {
    fs::path at(point);
    if (at != vault && path_within(at, vault)) beneath.insert(std::move(at));
  }
  std::vector<std::string> outermost;
  for (const auto& at : beneath) {
    auto within = [&](const fs::path& other) { return other != at && path_within(at, other); };
    if (std::none_of(beneath.begin(), beneath.end(), within)) outermost.push_back(display_path(at));
  }
  if (outermost.empty()) return;
  logger(server_target)
      ->info("left out {} kernel file system{} beneath the vault: {}", outermost.size(), outermost.size() == 1 ? "" : "s",
             log_cut(fmt::format("{}", fmt::join(outermost, ", "))));
}

}  // namespace

std::expected<VaultRoot, HostError> check_vault_path(const fs::path& path, std::string_view name,
                                                     std::shared_ptr<const platform::FileSystem> files) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(io_error_to_host_error(display_path(path), ec));
  if (!host::is_directory(canonical))
    return std::unexpected(HostError::bad_request(fmt::format("{} is not a directory", display_path(path))));
  auto folder = files->open_folder(canonical);
  if (!folder) return std::unexpected(io_error_to_host_error(display_path(path), folder.error()));
  auto meta = folder->metadata();
  if (!meta) return std::unexpected(io_error_to_host_error(display_path(path), meta.error()));
  // A drive of its own: its file system is not the one of the folder it is mounted in.
  bool own_mount = false;
  if (auto parent = files->open_parent(*folder)) {
    auto above = parent->metadata();
    own_mount = above && above->device != meta->device;
  }
  std::optional<platform::FileSystemIdentity> drive;
  if (own_mount) {
    if (auto identity = files->drive_identity(*folder)) drive = std::move(*identity);
  }
  auto kernel = files->on_kernel_file_system(*folder);
  if (!kernel)
    logger(server_target)
        ->warn("could not tell whether {} is on one of the kernel's own file systems ({}), so it is served holding "
               "nothing",
               display_path(canonical), kernel.error().message());
  else if (!*kernel)
    tell_kernel_mounts_beneath(canonical);
  const bool on_kernel_file_system = !kernel || *kernel;
  VaultRoot root(canonical, std::string(name), std::move(files));
  root.path = path;
  root.identity = EntryIdentity{meta->device, meta->inode};
  root.own_mount = own_mount;
  root.drive = std::move(drive);
  root.on_kernel_file_system = on_kernel_file_system;
  return root;
}

LookedFolder look_at_folder(const fs::path& path, const platform::FileSystem& files, bool ask_drive) {
  LookedFolder looked;
  auto folder = files.open_folder(path);
  if (!folder) return looked;
  auto meta = folder->metadata();
  if (!meta || !meta->folder) return looked;
  looked.identity = EntryIdentity{meta->device, meta->inode};
  auto parent = files.open_parent(*folder);
  auto above = parent ? parent->metadata() : std::unexpected(std::move(parent.error()));
  looked.own_mount = !above || above->device != meta->device;
  if (looked.own_mount && ask_drive) {
    if (auto drive = files.drive_identity(*folder)) looked.drive = std::move(*drive);
  }
  return looked;
}

std::expected<platform::Handle, HostError> Vault::open_root() const {
  const VaultRoot& vault = *root_;
  auto not_connected = [&] {
    return std::unexpected(HostError::unavailable(fmt::format("{} is not connected to the host right now", vault.name)));
  };
  auto opened = files().open_folder(folder());
  if (!opened) return not_connected();
  if (vault.identity) {
    // A drive unmounted leaves its mount point, and a folder swapped in leaves the name: neither is the vault.
    auto meta = opened->metadata();
    if (!meta || EntryIdentity{meta->device, meta->inode} != *vault.identity) return not_connected();
  }
  return std::move(*opened);
}

std::expected<OpenedFolder, HostError> Vault::Inside::open_watched_root() const {
  auto root = vault_.open_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto meta = root->metadata();
  if (!meta) return std::unexpected(io_error_to_host_error(vault_.name(), meta.error()));
  return OpenedFolder{std::move(*root), identity_of(*meta)};
}

bool Vault::Inside::unsure(std::string_view why) const {
  if (!vault_.root_->unsure_told_->exchange(true))
    logger(server_target)
        ->warn("could not tell whether an entry beneath {} is one of the kernel's own file systems ({}), so it is left "
               "out, as is every other entry that cannot be told",
               display_path(folder()), why);
  return true;
}

bool Vault::Inside::left_out(const platform::Handle& folder, const platform::Handle& entry) const {
  if (vault_.root().on_kernel_file_system) return true;
  auto here = folder.device();
  if (!here) return unsure(fmt::format("its folder's drive could not be asked: {}", here.error().message()));
  auto there = entry.device();
  if (!there) return unsure(fmt::format("its drive could not be asked: {}", there.error().message()));
  if (*here == *there) return false;
  auto kernel = files().on_kernel_file_system(entry);
  if (!kernel) return unsure(kernel.error().message());
  return *kernel;
}

bool Vault::Inside::left_out(const platform::Handle& folder,
                             const std::expected<dev_t, platform::IoError>& folder_device,
                             const platform::ListedItem& item) const {
  if (vault_.root().on_kernel_file_system) return true;
  if (folder_device && item.meta.device == *folder_device) return false;
  auto entry = files().open_entry_at(folder, item.name, false);
  // Gone meanwhile: there is nothing to serve.
  if (!entry) return entry.error().is(std::errc::no_such_file_or_directory) || unsure(entry.error().message());
  return left_out(folder, *entry);
}

std::expected<OpenedFolder, platform::IoError> Vault::Inside::open_folder_at(const platform::Handle& folder,
                                                                             std::string_view name) const {
  auto opened = files().open_entry_at(folder, name, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto meta = opened->metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!meta->folder || meta->link) return std::unexpected(platform::IoError::from_errno(ENOTDIR));
  return OpenedFolder{std::move(*opened), identity_of(*meta)};
}

asio::awaitable<std::optional<Vault>> vault_served(HostState& state) {
  auto root = co_await served_vault(state);
  if (!root) co_return std::nullopt;
  co_return Vault(std::move(root));
}

}  // namespace pellix::host
