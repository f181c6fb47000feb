#pragma once
// The vault's folder and seam, for this module's own sources alone: no other part of the host includes
// this header (host/layers.cmake), so a job elsewhere reaches the drive only through a Vault's jobs.

#include <filesystem>
#include <memory>

#include "pellix/host/vault/resolve.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/file_system.h"

namespace pellix::host {

struct VaultInside {
  static const platform::FileSystem& files(const Vault& vault) { return vault.files(); }
  static const std::filesystem::path& folder(const Vault& vault) { return vault.folder(); }
  static const platform::File& file(const VaultFile& file) { return file.file_; }
  static platform::File take(VaultFile file) { return std::move(file.file_); }
};

}  // namespace pellix::host
