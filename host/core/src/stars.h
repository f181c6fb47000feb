#pragma once
// The viewer key, the handling of the Progress and Stars requests, and the stars file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/progress_store.h"
#include "pellix/host/core/registry_records.h"
#include "pellix/host/core/stars_store.h"

namespace pellix::host {

class HostState;

// "profile:{}" with the profile in use, else the device's id, else its token hash; none without a
// device.
std::optional<std::string> viewer_key(const std::optional<Device>& device, const std::optional<ProfileSession>& profile);

// Records `update` and then forgets `forget` for the viewer (a Progress request's two members), then
// answers its positions, newest first.
std::vector<Watched> record_progress(HostState& state, const std::optional<Watched>& update,
                                     const std::optional<std::string>& forget,
                                     const std::optional<std::string>& viewer);
// Writes the current vault's watch progress; failures are logged.
void save_progress(HostState& state);

// Replaces the profile's whole list when one is sent (its first 5000 stars, fewer when they would pass
// `stars_list_bytes`; past `stars_store_bytes` the lists holding most give up their last), then answers
// the list.
std::vector<Star> exchange_stars(HostState& state, std::string_view profile_id,
                                 const std::optional<std::vector<Star>>& set);
void save_stars(HostState& state);

}  // namespace pellix::host
