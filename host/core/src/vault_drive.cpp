/*
 * Loads, saves and replaces the record of the drive that holds the vault, and converts a drive's
 * identity between its platform and stored forms. Loading tells a missing file, which is an empty
 * result, from an unusable one, which is an error text. Setting a file aside ends in an ordinary
 * save, so both ways of writing share the same error handling.
 */
#include "pellix/host/core/vault_drive.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "pellix/host/core/limits.h"

#include "pellix/json/json.h"
#include "pellix/json/store.h"
#include "pellix/platform/files.h"

namespace pellix::host {

// Both conversions fill the fields by position, so their order must match the declarations; device
// and inode are cast to fixed-width integers here and back to the system's types in
// drive_identity.
StoredDrive stored_drive(const platform::FileSystemIdentity& identity) {
  return {identity.type, identity.uuid, identity.fsid, static_cast<std::uint64_t>(identity.device),
          static_cast<std::uint64_t>(identity.inode)};
}

platform::FileSystemIdentity drive_identity(const StoredDrive& stored) {
  return {stored.type, stored.uuid, stored.fsid, static_cast<dev_t>(stored.device), static_cast<ino_t>(stored.inode)};
}

std::filesystem::path vault_drive_path(const std::filesystem::path& folder) { return folder / "vault-drive.json"; }

std::filesystem::path damaged_vault_drive_path(const std::filesystem::path& folder) {
  return folder / "vault-drive.damaged";
}

std::expected<std::optional<VaultDrive>, std::string> load_vault_drive(const std::filesystem::path& file) {
  auto bytes = platform::read_whole_file(file, vault_drive_file_bytes);
  if (!bytes) {
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return std::nullopt;
    if (bytes.error().is(std::errc::file_too_large))
      return std::unexpected(fmt::format("it is longer than the {} bytes such a record takes at most", vault_drive_file_bytes));
    return std::unexpected(bytes.error().message());
  }
  auto record = json::read<VaultDrive>(*bytes);
  if (!record) return std::unexpected(record.error().message());
  return std::move(*record);
}

std::expected<void, HostError> set_aside_vault_drive(const std::filesystem::path& file, const std::filesystem::path& aside,
                                                     const VaultDrive& record) {
  // A second name first, so that a crash between the two steps still leaves the old file at its own.
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(HostError::io(platform::IoError::last()));
  // A hard link is a second name for the same file, so both paths must be on one file system. A
  // failure returns before the save and leaves `file` as it was.
  if (::link(file.c_str(), aside.c_str()) != 0)
    return std::unexpected(HostError::io(platform::IoError::last()));
  return save_vault_drive(file, record);
}

std::expected<void, HostError> save_vault_drive(const std::filesystem::path& file, const std::optional<VaultDrive>& record) {
  if (!record) {
    auto removed = platform::remove_file(file);
    // A file already gone counts as removed, so saving no record can be repeated.
    if (!removed && !removed.error().is(std::errc::no_such_file_or_directory)) return std::unexpected(HostError::io(removed.error()));
    return {};
  }
  // The text is made before the file is touched, so a record that cannot be written as JSON leaves
  // the old file in place.
  auto text = json::try_write(*record);
  if (!text) return std::unexpected(HostError::bad_request(text.error().message()));
  auto saved = json::write_store_text(file, *text);
  if (!saved)
    return std::unexpected(saved.error().is_io() ? HostError::io(saved.error().code) : HostError::bad_request(saved.error().message));
  return {};
}

}  // namespace pellix::host
