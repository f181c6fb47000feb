/*
 * Finds the party a viewer key counts under. A prefixed key is looked up by its bare id; an id
 * without a maker gets the prefix back, so both functions name the same party.
 */
#include "pellix/host/core/parties.h"

namespace pellix::host {

namespace {
constexpr std::string_view profile_prefix = "profile:";
}  // namespace

std::string party_of_profile(const ProfileMakers& makers, std::string_view profile_id) {
  if (auto it = makers.find(std::string(profile_id)); it != makers.end()) return it->second;
  return std::string(profile_prefix) + std::string(profile_id);
}

std::string party_of_viewer(const ProfileMakers& makers, std::string_view viewer) {
  if (viewer.starts_with(profile_prefix)) return party_of_profile(makers, viewer.substr(profile_prefix.size()));
  return std::string(viewer);
}

}  // namespace pellix::host
