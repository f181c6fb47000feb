#pragma once
// What the vault's resolver (Vault::find and the rest, defined in resolve.cpp) hands back. Share-relative
// paths are resolved beneath the vault's open folder, one name at a time, so that what a second
// connection renames meanwhile can never take a job outside the vault: every entry found is held open,
// and the jobs act on it and on the folder that holds it, never on a path name again. Links inside the
// vault are followed as the drive would follow them (absolute ones that point into the vault
// included); one that leads out gives "{} resolves outside the vault".

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "pellix/platform/file_system.h"
#include "pellix/platform/files.h"

namespace pellix::host {

// Whether the last name of a path is followed when it is a link.
enum class LastLink { Follow, Keep };

// An existing entry found beneath the vault.
struct VaultEntry {
  platform::Handle folder;       // the folder that holds it; the root itself for the root
  std::string name;              // its name there; empty for the root
  platform::Handle entry;        // the entry itself (a link only when kept)
  std::string share;             // the share path where it was found, links resolved (for messages and checks)
};

// A name about to be created, in a folder found beneath the vault.
struct NewEntry {
  platform::Handle folder;
  std::string name;
  std::string share;           // the folder's share path, links resolved, with the name appended
  std::string parent = {};     // the folder as a cleaned share path
};

// A regular file the vault opened for reading (Vault::open_regular). Every read of it goes through the
// vault's seam, so a test's wrapper fails it as any other step; a library or a program that reads the
// file itself (libvips, libmpv, ffmpeg) is handed a descriptor of its own, which the seam gives too.
class VaultFile {
public:
  VaultFile(VaultFile&&) noexcept = default;
  VaultFile& operator=(VaultFile&&) noexcept = default;

  // Exactly out.size() bytes from `offset`; an early end of the file is an error.
  std::expected<void, platform::IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    return files_->read_at(file_, offset, out);
  }
  std::expected<platform::Metadata, platform::IoError> metadata() const { return file_.metadata(); }
  std::expected<std::uint64_t, platform::IoError> size() const { return file_.size(); }
  std::expected<platform::File, platform::IoError> duplicate() const { return files_->duplicate(file_); }

private:
  friend class Vault;
  VaultFile(platform::File file, std::shared_ptr<const platform::FileSystem> files)
      : file_(std::move(file)), files_(std::move(files)) {}
  platform::File file_;
  std::shared_ptr<const platform::FileSystem> files_;
};

}  // namespace pellix::host
