#pragma once
// The watch-progress store, "watched-{vault key}.json": how far each viewer got in each video.
// A viewer is named by its viewer key ("profile:{id}", else the device's device_id, else its
// token_hash).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellix/host/core/finite.h"
#include "pellix/host/core/parties.h"
#include "pellix/host/core/stores.h"
#include "pellix/json/json.h"
#include "pellix/json/store.h"

namespace pellix::host {

struct Watched {
  std::string path;  // share-relative; the same text as the key it is stored under
  Finite fraction;   // 0 to 1 as stored
  Finite position;
  Finite duration;
  std::int64_t updatedAt = 0;  // host clock, Unix seconds

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Watched", field("path", &Watched::path), field("fraction", &Watched::fraction),
                  field("position", &Watched::position, Defaulted), field("duration", &Watched::duration, Defaulted),
                  field("updatedAt", &Watched::updatedAt));
  }
  friend bool operator==(const Watched&, const Watched&) = default;
};

using Positions = std::unordered_map<std::string, Watched>;  // path to position

// What a store holds as written, kept up as the operations of progress.h write and drop positions,
// so that a report costs what its own position costs rather than the whole store. Not in the file.
struct ProgressBytes {
  // False for a store just read or filled by hand: the next operation counts it whole first.
  bool counted = false;
  std::uint64_t held = 0;     // `entries` and every viewer
  std::uint64_t entries = 0;
  std::unordered_map<std::string, std::uint64_t> viewers;  // viewer key to its bytes, key and braces included
};

// Change the maps of a store that has been through one of progress.h's operations only through those
// operations, or its kept bytes go wrong.
struct Progress {
  Positions entries;  // belong to no viewer; written back as read
  std::unordered_map<std::string, Positions> devices;  // viewer key to positions
  ProgressBytes bytes;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Progress", field("entries", &Progress::entries, Defaulted),
                  field("devices", &Progress::devices, Defaulted));
  }
  // What the store holds; its count of it is not part of that.
  friend bool operator==(const Progress& a, const Progress& b) { return a.entries == b.entries && a.devices == b.devices; }
};

// folder / "watched-{vault key}.json".
std::filesystem::path progress_path(const std::filesystem::path& folder, const std::filesystem::path& vault_path);

// The whole file; only whitespace may follow the record.
std::expected<Progress, json::Error> parse_progress(std::string_view bytes);

// A missing or unreadable file gives an empty store; one that does not parse gives an empty store
// and its reader error (logged by the owner: "watch progress did not parse ({}); starting over").
// The file itself is left as it is. A position whose path no share path can be is dropped, and a store
// past its bytes is cut by keep_progress_within (with `makers`), how many went told in `let_go`.
StoreLoad<Progress> load_progress(const std::filesystem::path& path, const ProfileMakers& makers = {});

}  // namespace pellix::host
