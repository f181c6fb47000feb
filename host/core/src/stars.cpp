#include "pellix/host/core/stars.h"

#include "pellix/host/core/log.h"
#include "pellix/host/core/progress.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/state.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// A store's text, or why it could not be written.
using Text = std::expected<std::string, json::Error>;

ProfileMakers profile_makers(HostState& state) { return state.profiles.accounts.lock()->makers; }

// The viewers whose histories room is never made from. Taken before "progress lock", one lock at a time.
ViewerKeys real_viewers(HostState& state) {
  ViewerKeys keys;
  {
    auto profiles = state.profiles.accounts.lock();
    for (const auto& profile : profiles->profiles) keys.insert("profile:" + profile.id);
  }
  auto registry = state.devices.registry.lock();
  for (const auto& device : registry->devices) keys.insert(device_key(device));
  return keys;
}

}  // namespace

std::optional<std::string> viewer_key(const std::optional<Device>& device, const std::optional<ProfileSession>& profile) {
  if (profile) return "profile:" + profile->profile_id;
  if (!device) return std::nullopt;
  return device->device_id.empty() ? device->token_hash : device->device_id;
}

std::vector<Watched> record_progress(HostState& state, const std::optional<Watched>& update,
                                     const std::optional<std::string>& forget,
                                     const std::optional<std::string>& viewer) {
  if (!viewer) return {};
  auto now = state.unix_now();
  ViewerKeys kept;
  ProfileMakers makers;
  if (update) {
    kept = real_viewers(state);
    makers = profile_makers(state);
  }
  bool changed = false;
  std::vector<Watched> answer;
  {
    auto progress = state.profiles.progress.lock();
    if (update) {
      store_watched(progress->store, *viewer, *update, now, kept, progress_store_bytes, makers);
      changed = true;
    }
    if (forget && forget_progress(progress->store, *viewer, *forget)) changed = true;
    answer = list_progress(progress->store, *viewer);
  }
  if (changed) save_progress(state);
  return answer;
}

void save_progress(HostState& state) {
  // The text and its file are taken together: between a vault choice and the reload the settings
  // name the next vault while these are still the last one's. The text is written under the lock
  // rather than from a copy of the store, which a save needs for nothing else.
  auto& saves = state.profiles.progress_saves;
  auto saved = saves.save([&]() -> std::optional<json::StoreSnapshot<Text>> {
    auto progress = state.profiles.progress.lock();
    if (!progress->file) return std::nullopt;
    return json::StoreSnapshot<Text>{*progress->file, json::try_write(progress->store, saves.options().layout)};
  });
  if (!saved) logger(server_target)->warn("could not save watch progress: {}", saved.error().message);
}

std::vector<Star> exchange_stars(HostState& state, std::string_view profile_id, const std::optional<std::vector<Star>>& set) {
  std::vector<Star> answer;
  ProfileMakers makers;
  if (set) makers = profile_makers(state);
  {
    auto stars = state.profiles.stars.lock();
    auto id = std::string(profile_id);
    if (set) {
      // The first stars that fit both the count and the list's bytes.
      std::size_t count = 0;
      std::uint64_t bytes = 0;
      for (; count < set->size() && count < max_stars; ++count) {
        const auto& star = (*set)[count];
        bytes += star_bytes(star);
        if (bytes > stars_list_bytes) break;
      }
      stars->store[id] = std::vector<Star>(set->begin(), set->begin() + static_cast<std::ptrdiff_t>(count));
      keep_stars_within(stars->store, stars_store_bytes, id, makers);
    }
    if (auto it = stars->store.find(id); it != stars->store.end()) answer = it->second;
  }
  if (set) save_stars(state);
  return answer;
}

void save_stars(HostState& state) {
  auto& saves = state.profiles.stars_saves;
  auto saved = saves.save([&]() -> std::optional<json::StoreSnapshot<Text>> {
    auto stars = state.profiles.stars.lock();
    if (!stars->file) return std::nullopt;
    return json::StoreSnapshot<Text>{*stars->file, json::try_write(stars->store, saves.options().layout)};
  });
  if (!saved) logger(server_target)->warn("could not save stars: {}", saved.error().message);
}

}  // namespace pellix::host
