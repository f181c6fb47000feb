#pragma once
// Replacing a store file on disk: parent folders, then platform::replace_whole through "<name>.tmp"
// beside the target (flushed to disk, renamed over the target, the folder flushed), so a power cut
// leaves either the old or the new file, never an empty one. A failed save leaves the target as it
// was; a temporary file it leaves behind is removed by the next save. Once the rename is done the
// save has happened: a folder that cannot be flushed then is logged as a warning, not a failure.
// Tests make a save fail through platform::InjectedReplaceFailure.
//
//   pellix::json::StoreFile store(folder / "host.json", options);
//   auto saved = store.save([&] {
//     std::lock_guard lock(config_lock);  // the owner's own lock, for the copy only
//     return config;                      // written in the options' layout
//   });
//
// A store whose file goes with its contents (one file per vault) saves through a StoreSaver, whose
// snapshot names the file, or nothing when there is nothing to save (no vault, or a vault that has
// been replaced since the save was asked for):
//
//   pellix::json::StoreSaver saves;
//   saves.save([&]() -> std::optional<pellix::json::StoreSnapshot<Progress>> {
//     auto copy = progress.copy();
//     if (!copy.file) return std::nullopt;
//     return pellix::json::StoreSnapshot<Progress>{*copy.file, std::move(copy.store)};
//   });
//
// Every save of one store goes through one saver: its save lock is held from taking the snapshot to
// the rename, so two saves never share the temporary file and a snapshot taken later is never
// replaced by an earlier one.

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
};

// "host.json" -> "host.tmp", "collections-{}.json" -> "collections-{}.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `text` to `target` by the steps above. Callers that save the same file from several threads
// go through one StoreSaver or StoreFile instead.
std::expected<void, SaveError> write_store_text(const std::filesystem::path& target, std::string_view text,
                                                const StoreOptions& options = {});

// The file and the record a snapshot gives. The record is written in the saver's layout; it may
// also be its text (std::string, or std::expected<std::string, Error>).
template <class Record>
struct StoreSnapshot {
  std::filesystem::path target;
  Record record;
};

class StoreSaver {
 public:
  explicit StoreSaver(StoreOptions options = {}) : options_(options) {}

  StoreSaver(const StoreSaver&) = delete;
  StoreSaver& operator=(const StoreSaver&) = delete;

  const StoreOptions& options() const { return options_; }

  // `snapshot()` runs under the save lock and returns a StoreSnapshot, or an optional of one that is
  // empty when there is nothing to save (a success that writes nothing). `saved()` runs under the
  // same lock once the file is in place, for owners whose change must reach memory before any other
  // save takes its copy; it does not run after a failure or a skip.
  template <class Snapshot, class Saved>
  std::expected<void, SaveError> save(Snapshot&& snapshot, Saved&& saved) {
    std::lock_guard lock(save_lock_);
    auto taken = std::forward<Snapshot>(snapshot)();
    std::expected<void, SaveError> written;
    if constexpr (detail::is_optional<decltype(taken)>::value) {
      if (!taken) return {};
      written = write(taken->target, taken->record);
    } else {
      written = write(taken.target, taken.record);
    }
    if (written) std::forward<Saved>(saved)();
    return written;
  }

  template <class Snapshot>
  std::expected<void, SaveError> save(Snapshot&& snapshot) {
    return save(std::forward<Snapshot>(snapshot), [] {});
  }

  // Waits for a save under way, and keeps every later one waiting until it is let go.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(save_lock_); }

 private:
  template <class Record>
  std::expected<void, SaveError> write(const std::filesystem::path& target, const Record& record) const {
    if constexpr (std::is_same_v<Record, std::string>) {
      return write_store_text(target, record, options_);
    } else if constexpr (std::is_same_v<Record, std::expected<std::string, Error>>) {
      if (!record) return std::unexpected(SaveError{{}, record.error().message()});
      return write_store_text(target, *record, options_);
    } else {
      auto text = try_write(record, options_.layout);
      if (!text) return std::unexpected(SaveError{{}, text.error().message()});
      return write_store_text(target, *text, options_);
    }
  }

  const StoreOptions options_;
  std::mutex save_lock_;  // held from the snapshot to the rename
};

// The saves of a store that always lives in one file: `snapshot()` returns the record alone.
class StoreFile {
 public:
  explicit StoreFile(std::filesystem::path target, StoreOptions options = {})
      : target_(std::move(target)), saver_(options) {}

  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::filesystem::path& path() const { return target_; }
  const StoreOptions& options() const { return saver_.options(); }

  template <class Snapshot, class Saved>
  std::expected<void, SaveError> save(Snapshot&& snapshot, Saved&& saved) {
    using Record = std::remove_cvref_t<std::invoke_result_t<Snapshot&>>;
    return saver_.save([&] { return StoreSnapshot<Record>{target_, snapshot()}; }, std::forward<Saved>(saved));
  }

  template <class Snapshot>
  std::expected<void, SaveError> save(Snapshot&& snapshot) {
    return save(std::forward<Snapshot>(snapshot), [] {});
  }

  [[nodiscard]] std::unique_lock<std::mutex> hold() { return saver_.hold(); }

 private:
  const std::filesystem::path target_;
  StoreSaver saver_;
};

}  // namespace pellix::json
