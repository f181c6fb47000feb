#pragma once
// What the file jobs that devices ask for inside the served vault give (the jobs themselves are the
// Vault's: listing, describing, reading, making folders, renaming, copying, removing and the free
// space, defined in jobs.cpp). Every failure is a HostError with a sentence a person can act on. Each
// job resolves its paths beneath the vault (resolve.h) and acts on what it found there, so nothing
// renamed meanwhile takes it outside; only regular files are ever opened for reading, and a move or
// copy onto a new name never replaces what another put there first.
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
#include "pellix/host/vault/resolve.h"
#include "pellix/json/json.h"
#include "pellix/platform/file_system.h"
#include "pellix/platform/files.h"

namespace pellix::host {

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

// A file's range (Vault::open_range), opened but not yet read, so that it can be sent piece by piece.
struct OpenRange {
  VaultFile file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // cut at the end of the file
};
// out.size() bytes of the range, from `at` bytes into it; failures are named after `path`.
std::expected<void, HostError> read_range_piece(const OpenRange& range, std::string_view path, std::uint64_t at,
                                                std::span<std::uint8_t> out);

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
