/*
 * Loads, merges and serializes the record of who made each profile. A load yields either makers or
 * a damage text with the makers left empty, start_makers lays stored entries over those derived
 * from sign-ins, and profile_makers_text turns makers back into JSON.
 */
#include "pellix/host/core/profile_makers.h"

#include <array>

#include <fmt/format.h>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/profiles.h"
#include "pellix/platform/files.h"

namespace pellix::host {

std::filesystem::path profile_makers_path(const std::filesystem::path& folder) { return folder / "profile-makers.json"; }

MakersLoad load_profile_makers(const std::filesystem::path& file) {
  MakersLoad loaded;
  auto opened = platform::File::open_read(file);
  if (!opened) {
    if (!opened.error().is(std::errc::no_such_file_or_directory)) loaded.damage = opened.error().message();
    return loaded;
  }
  std::string bytes;
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto got = opened->read_some(buffer);
    if (!got) {
      loaded.damage = got.error().message();
      return loaded;
    }
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    // Checked after each chunk, so an oversized file is read at most one buffer past the limit; a
    // file of exactly the limit passes.
    if (bytes.size() > profile_makers_file_bytes) {
      loaded.damage = fmt::format("it is larger than {} bytes", profile_makers_file_bytes);
      return loaded;
    }
  }
  auto record = json::read<StoredMakers>(bytes);
  if (!record) {
    loaded.damage = record.error().message();
    return loaded;
  }
  loaded.makers.insert(record->makers.begin(), record->makers.end());
  return loaded;
}

ProfileMakers start_makers(const ProfileMakers& stored, const std::vector<Profile>& profiles,
                           const std::vector<ProfileToken>& tokens) {
  auto makers = makers_of(profiles, tokens);
  // Stored makers win over derived ones, and walking the profiles leaves out stored entries whose
  // profile is gone.
  for (const auto& profile : profiles)
    if (auto it = stored.find(profile.id); it != stored.end()) makers[profile.id] = it->second;
  return makers;
}

std::expected<std::string, json::Error> profile_makers_text(const ProfileMakers& makers) {
  StoredMakers record;
  // The ordered map gives equal makers the same text, whatever the hash order.
  record.makers.insert(makers.begin(), makers.end());
  return json::try_write(record);
}

}  // namespace pellix::host
