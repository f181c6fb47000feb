#pragma once
// The vault's file seam with a test between it and the drive: every step is told to `seen` just before
// it is made, with the name it acts on (a move's new name; none for reads, writes, cuts, syncs and
// duplicates of an open file), and fails with the error number `seen` answers, or goes on at 0. `seen` runs on the job's
// own thread without any lock held, so it may wait (a step held up while another job goes in) or call
// the host. Nothing is told while no test has set it.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "pellix/platform/file_system.h"

namespace pellix::host::testing {

// The steps a test may fail: a positioned write (a chunk of an upload, a copy), a positioned read (a
// piece of a Read), a move between folders (a commit, a Rename, a Copy put in place), opening an entry,
// looking at one (its metadata, a link's text), listing a folder, reading a listed folder's entries
// (told with the folder's path, at every read), creating a file, making a folder, removing, cutting a
// file short, syncing to the drive, reading the free space and handing a library a descriptor of its
// own of an open file.
enum class FileStep {
  Write, Read, Move, Open, Look, List, ListRead, Create, MakeFolder, Remove, Truncate, Sync, Space, Duplicate
};

using FileFault = std::function<int(FileStep, std::string_view)>;

class FaultyFiles final : public platform::FileSystem {
public:
  explicit FaultyFiles(std::shared_ptr<const platform::FileSystem> drive = platform::system_files())
      : drive_(std::move(drive)) {}

  // While one lives, `seen` is told of every step.
  class Injected {
  public:
    Injected(const Injected&) = delete;
    Injected& operator=(const Injected&) = delete;
    ~Injected() { files_.set({}); }

  private:
    friend class FaultyFiles;
    explicit Injected(const FaultyFiles& files) : files_(files) {}
    const FaultyFiles& files_;
  };
  [[nodiscard]] std::unique_ptr<Injected> inject(FileFault seen) const;

  std::expected<platform::Handle, platform::IoError> open_folder(const std::filesystem::path& folder) const override;
  std::expected<platform::Handle, platform::IoError> open_entry_at(const platform::Handle& folder, std::string_view name,
                                                                   bool folder_only) const override;
  std::expected<platform::Handle, platform::IoError> open_beneath(const platform::Handle& folder, std::string_view relative,
                                                                  bool keep_last_link) const override;
  std::expected<platform::Handle, platform::IoError> open_parent(const platform::Handle& folder) const override;
  std::expected<platform::Metadata, platform::IoError> metadata_at(const platform::Handle& folder, std::string_view name,
                                                                   bool follow_links) const override;
  std::expected<std::string, platform::IoError> read_link_at(const platform::Handle& folder,
                                                             std::string_view name) const override;
  std::expected<platform::FolderListing, platform::IoError> list(const platform::Handle& folder) const override;
  std::expected<platform::File, platform::IoError> open_read_at(const platform::Handle& folder,
                                                                std::string_view name) const override;
  std::expected<platform::File, platform::IoError> open_write_at(const platform::Handle& folder,
                                                                 std::string_view name) const override;
  std::expected<platform::File, platform::IoError> create_new_at(const platform::Handle& folder, std::string_view name,
                                                                 mode_t mode) const override;
  std::expected<platform::File, platform::IoError> open_or_create_at(const platform::Handle& folder,
                                                                     std::string_view name, mode_t mode) const override;
  std::expected<platform::File, platform::IoError> hold_at(const platform::Handle& folder,
                                                           std::string_view name) const override;
  std::expected<void, platform::IoError> make_folder_at(const platform::Handle& folder, std::string_view name) const override;
  std::expected<void, platform::IoError> remove_file_at(const platform::Handle& folder, std::string_view name) const override;
  std::expected<void, platform::IoError> remove_empty_folder_at(const platform::Handle& folder,
                                                                std::string_view name) const override;
  std::expected<void, platform::IoError> remove_tree_at(const platform::Handle& folder, std::string_view name) const override;
  std::expected<void, platform::IoError> move_replace_at(const platform::Handle& from_folder, std::string_view from,
                                                         const platform::Handle& to_folder,
                                                         std::string_view to) const override;
  std::expected<void, platform::IoError> move_no_replace_at(const platform::Handle& from_folder, std::string_view from,
                                                            const platform::Handle& to_folder, std::string_view to,
                                                            platform::DanglingLink dangling) const override;
  std::expected<void, platform::IoError> read_at(const platform::File& file, std::uint64_t offset,
                                                 std::span<std::uint8_t> out) const override;
  std::expected<platform::File, platform::IoError> duplicate(const platform::File& file) const override;
  // A failed write writes its first half, as a drive that fills up part-way does.
  std::expected<void, platform::IoError> write_at(platform::File& file, std::uint64_t offset,
                                                  std::span<const std::uint8_t> data) const override;
  std::expected<void, platform::IoError> truncate(platform::File& file, std::uint64_t length) const override;
  std::expected<void, platform::IoError> copy_contents(const platform::File& from, const platform::File& to) const override;
  std::expected<void, platform::IoError> sync_file(const platform::File& file,
                                                   const std::filesystem::path& shown) const override;
  std::expected<void, platform::IoError> sync_folder(const platform::Handle& folder,
                                                     const std::filesystem::path& shown) const override;
  std::expected<platform::DiskSpace, platform::IoError> space(const platform::Handle& folder) const override;
  // Neither is a step a test fails: both ask the drive what it is.
  std::expected<bool, platform::IoError> on_kernel_file_system(const platform::Handle& entry) const override {
    return drive_->on_kernel_file_system(entry);
  }
  std::expected<platform::FileSystemIdentity, platform::IoError> drive_identity(const platform::Handle& folder) const override {
    return drive_->drive_identity(folder);
  }

private:
  void set(FileFault seen) const;
  // The error number the step fails with, or 0.
  int fault(FileStep step, std::string_view name) const;
  // A listing whose every read is told as ListRead with the folder's path.
  platform::FolderListing reads_told(platform::FolderListing listing, const platform::Handle& folder,
                                     std::string_view relative) const;

  std::shared_ptr<const platform::FileSystem> drive_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<const FileFault> seen_;  // guarded by lock_
};

}  // namespace pellix::host::testing
