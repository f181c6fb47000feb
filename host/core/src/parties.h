#pragma once
// Whose watch positions and stars are, for the bound of the stores that hold them: a device together
// with the profiles it created counts as one party, so a device that makes profiles gains no more room
// by them. A profile whose maker is not known is a party of its own.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellix::host {

// Profile id to the device key of the device that created the profile.
using ProfileMakers = std::unordered_map<std::string, std::string>;

// The party of a viewer key ("profile:{id}", else a device key): the profile's maker, else the key.
std::string party_of_viewer(const ProfileMakers& makers, std::string_view viewer);
// The party of a profile's stars, by its bare id.
std::string party_of_profile(const ProfileMakers& makers, std::string_view profile_id);

}  // namespace pellix::host
