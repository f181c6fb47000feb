#include "pellix/host/core/vault_drive.h"

#include "pellix/json/json.h"
#include "pellix/json/store.h"
#include "pellix/platform/files.h"

namespace pellix::host {

StoredDrive stored_drive(const platform::FileSystemIdentity& identity) {
  return {identity.type, identity.uuid, identity.fsid, static_cast<std::uint64_t>(identity.device),
          static_cast<std::uint64_t>(identity.inode)};
}

platform::FileSystemIdentity drive_identity(const StoredDrive& stored) {
  return {stored.type, stored.uuid, stored.fsid, static_cast<dev_t>(stored.device), static_cast<ino_t>(stored.inode)};
}

std::filesystem::path vault_drive_path(const std::filesystem::path& folder) { return folder / "vault-drive.json"; }

std::optional<VaultDrive> load_vault_drive(const std::filesystem::path& file) {
  auto bytes = platform::read_whole_file(file);
  if (!bytes) return std::nullopt;
  auto record = json::read<VaultDrive>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, HostError> save_vault_drive(const std::filesystem::path& file, const std::optional<VaultDrive>& record) {
  if (!record) {
    auto removed = platform::remove_file(file);
    if (!removed && !removed.error().is(std::errc::no_such_file_or_directory)) return std::unexpected(HostError::io(removed.error()));
    return {};
  }
  auto text = json::try_write(*record);
  if (!text) return std::unexpected(HostError::bad_request(text.error().message()));
  auto saved = json::write_store_text(file, *text);
  if (!saved)
    return std::unexpected(saved.error().is_io() ? HostError::io(saved.error().code) : HostError::bad_request(saved.error().message));
  return {};
}

}  // namespace pellix::host
