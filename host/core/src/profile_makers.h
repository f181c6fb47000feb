#pragma once
// "profile-makers.json" beside "host.json": which device made each profile, kept across restarts, so
// that a device's profiles go on counting as that device in the stores' bound (parties.h) once every
// sign-in of theirs has gone. "host.json" keeps its own format.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellix/host/core/parties.h"
#include "pellix/host/core/profiles_records.h"
#include "pellix/json/json.h"
#include "pellix/json/store.h"

namespace pellix::host {

// The whole file.
struct StoredMakers {
  std::map<std::string, std::string> makers;  // profile id to the device key of the device that made it

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("StoredMakers", field("makers", &StoredMakers::makers));
  }
  friend bool operator==(const StoredMakers&, const StoredMakers&) = default;
};

// folder / "profile-makers.json".
std::filesystem::path profile_makers_path(const std::filesystem::path& folder);

struct MakersLoad {
  ProfileMakers makers;
  // Why a file that is there could not be had (unreadable, larger than any such record, or not
  // parsed); none for a good file and for a missing one.
  std::optional<std::string> damage;
};
MakersLoad load_profile_makers(const std::filesystem::path& file);

// The makers a host starts with: the file's, of the profiles that exist; for a profile the file does
// not name (made before the file was kept), the device its create's sign-in went to, while that is held.
ProfileMakers start_makers(const ProfileMakers& stored, const std::vector<Profile>& profiles,
                           const std::vector<ProfileToken>& tokens);

std::expected<std::string, json::Error> profile_makers_text(const ProfileMakers& makers);

// Device keys sit beside it in "host.json", which only the user may read.
inline constexpr json::StoreOptions profile_makers_store_options{
    .layout = json::Layout::Compact, .create_folders = true, .file_mode = 0600u, .folder_mode = 0700u};

}  // namespace pellix::host
