#pragma once
// The file jobs that devices ask for inside the served vault: the name rules of new entries,
// listing, describing, reading, making folders, renaming, copying, removing and the free space. Plain
// synchronous functions for the blocking pool; none takes a lock. Every failure is a HostError with a
// sentence a person can act on. Each job resolves its paths beneath the vault (paths.h) and acts on
// what it found there, so nothing renamed meanwhile takes it outside; only regular files are ever
// opened for reading, and a move or copy onto a new name never replaces what another put there first.
//
// The host's own configuration folder is withheld: a path that resolves into it is not found, the
// listing of its parent leaves it out, and no copy, move or removal reaches it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/host/core/errors.h"
#include "pellix/host/vault/paths.h"
#include "pellix/json/json.h"
#include "pellix/platform/file_system.h"
#include "pellix/platform/files.h"

namespace pellix::host {

struct VaultRoot;

// Special: a FIFO, a device or a socket, which devices see as a file but which is never opened.
enum class EntryKind : std::uint8_t { Dir, File, Special };

// One file or folder as devices see it.
struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;  // 0 for a folder
  std::int64_t mtime = 0;  // whole seconds since 1970, toward zero
  bool readonly = false;
  bool hidden = false;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct ListReply {
  std::vector<DirEntry> entries;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ListReply", field("entries", &ListReply::entries));
  }
};

struct StatReply {
  DirEntry entry;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("StatReply", field("entry", &StatReply::entry));
  }
};

// None when Windows allows the name, else the sentence that refuses it.
std::optional<std::string> check_windows_name(std::string_view name);

// The folder's entries from the listing alone (links count as files and are not followed), sorted
// by their lower-cased names. Names that are not valid UTF-8 are left out.
std::expected<std::vector<DirEntry>, HostError> list_folder(const VaultRoot& vault, std::string_view path);
// One entry, links followed.
std::expected<DirEntry, HostError> stat_entry(const VaultRoot& vault, std::string_view path);
// At most `length` bytes from `offset` (nothing at or past the end), opened but not yet read, so that
// it can be sent piece by piece.
struct OpenRange {
  platform::File file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // cut at the end of the file
  std::shared_ptr<const platform::FileSystem> files = platform::system_files();  // the vault's, which reads it
};
std::expected<OpenRange, HostError> open_range(const VaultRoot& vault, std::string_view path, std::uint64_t offset,
                                               std::uint64_t length);
// out.size() bytes of the range, from `at` bytes into it; failures are named after `path`.
std::expected<void, HostError> read_range_piece(const OpenRange& range, std::string_view path, std::uint64_t at,
                                                std::span<std::uint8_t> out);
std::expected<void, HostError> make_folder(const VaultRoot& vault, std::string_view path);
std::expected<void, HostError> rename_entry(const VaultRoot& vault, std::string_view from, std::string_view to);
// A file is written under a temporary name and moved into place; a folder is made at once and copied
// into depth first, and what was copied before a failure stays. A link inside is copied as what it
// leads to; one that leads out of the vault (or into the withheld folder) stops the copy, and so does
// anything but a folder or a regular file.
std::expected<void, HostError> copy_entry(const VaultRoot& vault, std::string_view from, std::string_view to);
std::expected<void, HostError> remove_entry(const VaultRoot& vault, std::string_view path, bool recursive);
// An item that fails to be read counts.
bool dir_has_entries(platform::FolderListing& listing);
// (free for the host's user, total) bytes of the vault's drive, read from the folder opened as the
// vault; zeros when they cannot be read. A vault not connected is the error of every other job.
std::expected<std::pair<std::uint64_t, std::uint64_t>, HostError> vault_space(const VaultRoot& vault);
// Whether the entry or a folder on the way to it is hidden or a system entry; false when a part of
// the path cannot be resolved.
bool probe_entry(const VaultRoot& vault, std::string_view path);

// Whole seconds since 1970 toward zero, from the floor seconds and the nanoseconds of a file time.
constexpr std::int64_t seconds_toward_zero(std::int64_t seconds, std::uint32_t nanos) {
  return seconds < 0 && nanos > 0 ? seconds + 1 : seconds;
}

}  // namespace pellix::host

// An entry's JSON: name, kind ("dir" or "file"), size, mtime, readonly, and hidden only when true.
template <>
struct pellix::json::Codec<pellix::host::DirEntry> {
  static void write(Writer& w, const pellix::host::DirEntry& e) {
    w.begin_object();
    w.key("name");
    w.string(e.name);
    w.key("kind");
    w.string(e.kind == pellix::host::EntryKind::Dir ? "dir" : "file");
    w.key("size");
    w.unsigned_integer(e.size);
    w.key("mtime");
    w.signed_integer(e.mtime);
    w.key("readonly");
    w.boolean(e.readonly);
    if (e.hidden) {
      w.key("hidden");
      w.boolean(true);
    }
    w.end_object();
  }
};
