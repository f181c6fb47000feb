#pragma once
// Replacing a store file on disk: parent folders, the whole text into "<name>.tmp" beside the target
// (flushed to disk), a rename over the target, then the folder flushed, so a power cut leaves either
// the old or the new file, never an empty one. A failed save leaves the target as it was; a
// temporary file it leaves behind is overwritten by the next save. Once the rename is done the save
// has happened: a folder that cannot be flushed then is logged as a warning, not a failure.
//
//   pellix::json::StoreFile store(folder / "collections-0123456789abcdef.json");
//   auto saved = store.save([&] {
//     std::lock_guard lock(collections_lock);  // the owner's own lock, for the copy only
//     return Stored{revision, collections};    // written as compact JSON
//   });
//
// One StoreFile per file: its save lock is held from taking the snapshot to the rename, so two saves
// never share the temporary file and a snapshot taken later is never replaced by an earlier one.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "pellix/json/json.h"

namespace pellix::json {

struct SaveError {
  // The operating system's error; empty when the record could not be turned into text.
  std::error_code code;
  // The operating system's text, or the writer's message.
  std::string message;

  bool is_io() const { return static_cast<bool>(code); }
};

// Flushes a folder's entries to disk; file systems that cannot sync a folder are not an error.
std::expected<void, SaveError> sync_folder(const std::filesystem::path& folder);
using FolderSync = std::expected<void, SaveError> (*)(const std::filesystem::path& folder);

// Where a save that happened but whose folder could not be flushed is told, at WARN: the owners'
// own target, beside their "could not save …".
inline constexpr std::string_view store_log_target = "pellix_host::server";

struct StoreOptions {
  Layout layout = Layout::Compact;
  // Create the parent folder and every missing folder above it first.
  bool create_folders = true;
  // The file's mode (e.g. 0600 for a file that holds secrets); none leaves the usual 0666 less umask.
  std::optional<unsigned> file_mode = std::nullopt;
  // The mode of folders that the save creates (e.g. 0700); none: 0777 less umask.
  std::optional<unsigned> folder_mode = std::nullopt;
  // How the folder is flushed after the rename (tests put in one that fails).
  FolderSync flush_folder = &sync_folder;
};

// "host.json" -> "host.tmp", "collections-{}.json" -> "collections-{}.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `text` to `target` by the steps above. Callers that save the same file from several threads
// go through one StoreFile instead.
std::expected<void, SaveError> write_store_text(const std::filesystem::path& target, std::string_view text,
                                                const StoreOptions& options = {});

class StoreFile {
 public:
  explicit StoreFile(std::filesystem::path target, StoreOptions options = {})
      : target_(std::move(target)), options_(options) {}

  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::filesystem::path& path() const { return target_; }
  const StoreOptions& options() const { return options_; }

  // `snapshot()` runs under the save lock and returns the record to store (written in the options'
  // layout), its text as std::string, or std::expected<std::string, Error>.
  template <class Snapshot>
  std::expected<void, SaveError> save(Snapshot&& snapshot) {
    std::lock_guard lock(save_lock_);
    using Result = std::remove_cvref_t<std::invoke_result_t<Snapshot&>>;
    if constexpr (std::is_same_v<Result, std::string>) {
      return write_store_text(target_, std::forward<Snapshot>(snapshot)(), options_);
    } else if constexpr (std::is_same_v<Result, std::expected<std::string, Error>>) {
      auto text = std::forward<Snapshot>(snapshot)();
      if (!text) return std::unexpected(SaveError{{}, text.error().message()});
      return write_store_text(target_, *text, options_);
    } else {
      auto text = try_write(std::forward<Snapshot>(snapshot)(), options_.layout);
      if (!text) return std::unexpected(SaveError{{}, text.error().message()});
      return write_store_text(target_, *text, options_);
    }
  }

 private:
  const std::filesystem::path target_;
  const StoreOptions options_;
  std::mutex save_lock_;  // held from the snapshot to the rename
};

}  // namespace pellix::json
