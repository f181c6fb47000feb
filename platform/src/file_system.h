#pragma once
// The file operations the served vault makes, as one seam: every job and walker beneath the vault
// reaches the drive through one of these, handed in with the host's options, so that a test can put a
// wrapper between them and the drive that fails or holds up any step, as a drive that fills up, a
// disk that fails or a second program racing the host would. Each operation acts beneath an open
// folder or on an open file, never by a path name into the vault; only the vault's own root is opened
// by its path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "pellix/platform/drives.h"
#include "pellix/platform/files.h"

namespace pellix::platform {

class FileSystem {
public:
  virtual ~FileSystem() = default;

  // The folder at an absolute path, links followed: the vault's root only.
  virtual std::expected<Handle, IoError> open_folder(const std::filesystem::path& folder) const = 0;
  // As the free functions of files.h of the same names.
  virtual std::expected<Handle, IoError> open_entry_at(const Handle& folder, std::string_view name,
                                                       bool folder_only) const = 0;
  virtual std::expected<Handle, IoError> open_beneath(const Handle& folder, std::string_view relative,
                                                      bool keep_last_link) const = 0;
  virtual std::expected<Handle, IoError> open_parent(const Handle& folder) const = 0;
  virtual std::expected<Metadata, IoError> metadata_at(const Handle& folder, std::string_view name,
                                                       bool follow_links) const = 0;
  virtual std::expected<std::string, IoError> read_link_at(const Handle& folder, std::string_view name) const = 0;
  virtual std::expected<FolderListing, IoError> list(const Handle& folder) const = 0;

  virtual std::expected<File, IoError> open_read_at(const Handle& folder, std::string_view name) const = 0;
  virtual std::expected<File, IoError> open_write_at(const Handle& folder, std::string_view name) const = 0;
  virtual std::expected<File, IoError> create_new_at(const Handle& folder, std::string_view name, mode_t mode) const = 0;
  virtual std::expected<File, IoError> open_or_create_at(const Handle& folder, std::string_view name,
                                                         mode_t mode) const = 0;
  virtual std::expected<File, IoError> hold_at(const Handle& folder, std::string_view name) const = 0;

  virtual std::expected<void, IoError> make_folder_at(const Handle& folder, std::string_view name) const = 0;
  virtual std::expected<void, IoError> remove_file_at(const Handle& folder, std::string_view name) const = 0;
  virtual std::expected<void, IoError> remove_empty_folder_at(const Handle& folder, std::string_view name) const = 0;
  virtual std::expected<void, IoError> remove_tree_at(const Handle& folder, std::string_view name) const = 0;
  virtual std::expected<void, IoError> move_replace_at(const Handle& from_folder, std::string_view from,
                                                       const Handle& to_folder, std::string_view to) const = 0;
  virtual std::expected<void, IoError> move_no_replace_at(const Handle& from_folder, std::string_view from,
                                                          const Handle& to_folder, std::string_view to,
                                                          DanglingLink dangling) const = 0;

  virtual std::expected<void, IoError> read_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // A second descriptor of an open file, for a library or a program that reads it by itself.
  virtual std::expected<File, IoError> duplicate(const File& file) const = 0;
  virtual std::expected<void, IoError> write_at(File& file, std::uint64_t offset,
                                                std::span<const std::uint8_t> data) const = 0;
  virtual std::expected<void, IoError> truncate(File& file, std::uint64_t length) const = 0;
  virtual std::expected<void, IoError> copy_contents(const File& from, const File& to) const = 0;
  // To the drive: a file's data, or a folder's names. `shown` is what the watchers are told of.
  virtual std::expected<void, IoError> sync_file(const File& file, const std::filesystem::path& shown) const = 0;
  virtual std::expected<void, IoError> sync_folder(const Handle& folder, const std::filesystem::path& shown) const = 0;
  // Free bytes for the host's user and total bytes of the drive that holds the open folder.
  virtual std::expected<DiskSpace, IoError> space(const Handle& folder) const = 0;
  // Whether what the handle names lies on one of the kernel's own file systems (kernel_file_system in
  // drives.h); an error when it cannot be told.
  virtual std::expected<bool, IoError> on_kernel_file_system(const Handle& entry) const = 0;
  // What the folder and its drive are known by across unmounts (drives.h).
  virtual std::expected<FileSystemIdentity, IoError> drive_identity(const Handle& folder) const = 0;
};

// This machine's drives as the operating system gives them.
const std::shared_ptr<const FileSystem>& system_files();

}  // namespace pellix::platform
