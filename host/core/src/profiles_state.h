#pragma once
// The profiles part of the host state: viewer profiles and their sign-ins, and what each viewer
// keeps per vault (stars, watch progress).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellix/host/core/parties.h"
#include "pellix/host/core/profile_makers.h"
#include "pellix/host/core/profiles_records.h"
#include "pellix/host/core/progress_store.h"
#include "pellix/host/core/stars_store.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/vault_state.h"
#include "pellix/json/store.h"

namespace pellix::host {

// One profile's wrong PINs since its last successful sign-in, PIN reset or removal.
struct PinFailure {
  std::int64_t locked_until = 0;  // Unix seconds; 0 while no lock was set
  std::uint32_t failures = 0;
};

// Behind "profiles lock".
struct ProfileState {
  std::vector<Profile> profiles;
  std::vector<ProfileToken> tokens;
  std::unordered_map<std::string, PinFailure> failures;  // only for profiles that exist; never stored
  // Who created each profile, for the stores' bound (parties.h): set by a create, dropped with the
  // profile, kept in "profile-makers.json" and read from it at host start.
  ProfileMakers makers;
};

struct ProfilesPart {
  Guarded<ProfileState> accounts{"profiles lock"};
  Guarded<PerVault<Stars>> stars{"stars lock"};
  Guarded<PerVault<Progress>> progress{"progress lock"};
  json::StoreSaver stars_saves{stars_store_options};
  json::StoreSaver progress_saves;
  json::StoreSaver makers_saves{profile_makers_store_options};
};

}  // namespace pellix::host
