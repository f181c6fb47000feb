#pragma once
// "vault-drive.json" beside "host.json": that the served vault is a drive of its own, and which, kept
// across restarts, so that a host started while the drive is away serves neither the folder the drive
// leaves at its path nor another drive mounted there. "host.json" keeps its own format.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "pellix/host/core/config.h"
#include "pellix/host/core/errors.h"
#include "pellix/json/codec.h"
#include "pellix/platform/drives.h"

namespace pellix::host {

// What the drive is known by (platform::FileSystemIdentity), as the file keeps it.
struct StoredDrive {
  std::uint64_t type = 0;
  std::string uuid;
  std::uint64_t fsid = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("StoredDrive", field("type", &StoredDrive::type), field("uuid", &StoredDrive::uuid),
                  field("fsid", &StoredDrive::fsid), field("device", &StoredDrive::device),
                  field("inode", &StoredDrive::inode));
  }
  friend bool operator==(const StoredDrive&, const StoredDrive&) = default;
};

// The whole file.
struct VaultDrive {
  std::filesystem::path vault_path;  // as the settings name the vault
  std::optional<StoredDrive> drive;  // none: it was a drive of its own, but could not be asked which

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("VaultDrive", field_with<PathText>("vault_path", &VaultDrive::vault_path),
                  field("drive", &VaultDrive::drive));
  }
  friend bool operator==(const VaultDrive&, const VaultDrive&) = default;
};

StoredDrive stored_drive(const platform::FileSystemIdentity& identity);
platform::FileSystemIdentity drive_identity(const StoredDrive& stored);

// folder / "vault-drive.json".
std::filesystem::path vault_drive_path(const std::filesystem::path& folder);
// folder / "vault-drive.damaged": where a file that could not be read is kept for whoever looks.
std::filesystem::path damaged_vault_drive_path(const std::filesystem::path& folder);
// None when there is no file (the vault is a folder on a drive it shares with its parent); why not
// when it is there but cannot be read, is longer than any record, or does not parse.
std::expected<std::optional<VaultDrive>, std::string> load_vault_drive(const std::filesystem::path& file);
// Keeps what is at `file` under `aside` (replacing what an earlier one left there) and writes `record`
// in its place. The file's name holds the old file or the record throughout, never neither: when the
// old one cannot be kept aside, it stays where it is and nothing is written.
std::expected<void, HostError> set_aside_vault_drive(const std::filesystem::path& file, const std::filesystem::path& aside,
                                                     const VaultDrive& record);
// Writes the record, or removes the file when there is none (the vault is a folder on a drive it
// shares with its parent).
std::expected<void, HostError> save_vault_drive(const std::filesystem::path& file, const std::optional<VaultDrive>& record);

}  // namespace pellix::host
