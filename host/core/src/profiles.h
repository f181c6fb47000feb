#pragma once
// Household profiles: names, PINs (argon2id PHC strings), the sign-in lockout, and the profile tokens
// that let a device come back to a profile without its PIN.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/profiles_state.h"
#include "pellix/json/json.h"

namespace pellix::host {

class HostState;

inline constexpr std::int64_t remembered_token_life = 15'552'000;  // 180 days
inline constexpr std::int64_t token_life = 86'400;                 // one day

// A profile as devices see it.
struct ProfileView {
  std::string id;
  std::string name;
  std::uint8_t color = 0;
  bool hasPin = false;
  std::int64_t lastUsed = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using V = ProfileView;
    return record("ProfileView", field("id", &V::id), field("name", &V::name), field("color", &V::color),
                  field("hasPin", &V::hasPin), field("lastUsed", &V::lastUsed));
  }
  friend bool operator==(const ProfileView&, const ProfileView&) = default;
};

// A device signed in to a profile, as the dashboard sees it.
struct ProfileDevice {
  std::string name;
  bool remembered = false;
  std::int64_t lastUsed = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using D = ProfileDevice;
    return record("ProfileDevice", field("name", &D::name), field("remembered", &D::remembered),
                  field("lastUsed", &D::lastUsed));
  }
  friend bool operator==(const ProfileDevice&, const ProfileDevice&) = default;
};

struct ProfileSummary {
  std::string id;
  std::string name;
  std::uint8_t color = 0;
  bool hasPin = false;
  std::int64_t createdAt = 0;
  std::int64_t lastUsed = 0;
  std::vector<ProfileDevice> devices;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using S = ProfileSummary;
    return record("ProfileSummary", field("id", &S::id), field("name", &S::name), field("color", &S::color),
                  field("hasPin", &S::hasPin), field("createdAt", &S::createdAt), field("lastUsed", &S::lastUsed),
                  field("devices", &S::devices));
  }
  friend bool operator==(const ProfileSummary&, const ProfileSummary&) = default;
};

// The reply to a create or a sign-in: the profile and the token only the device will hold.
struct SignedIn {
  ProfileView profile;
  std::string token;
};

// The profile in use on one connection; the request service keeps it per connection.
struct ProfileSession {
  std::string profile_id;
  std::string token_hash;
};

ProfileView profile_view(const Profile& p);

// Rules and the operations on a locked ProfileState; `now` is whole Unix seconds.
std::expected<std::string, HostError> check_profile_name(std::string_view name);
std::expected<void, HostError> check_pin(std::string_view pin);
std::expected<std::string, HostError> hash_pin(std::string_view pin);
// False for a wrong PIN and for a stored string that does not parse.
bool verify_pin(std::string_view phc, std::string_view pin);
// "{} seconds" up to 59, else whole minutes rounded up.
std::string lock_wait_text(std::int64_t seconds_left);

std::expected<std::string, HostError> issue_profile_token(ProfileState& s, std::string_view profile_id,
                                                          std::string_view device_key, bool remember, std::int64_t now);
std::expected<SignedIn, HostError> create_profile(ProfileState& s, std::string_view name, std::string_view pin,
                                                  std::uint8_t color, std::string_view device_key, bool remember,
                                                  std::int64_t now);
std::expected<SignedIn, HostError> sign_in_profile(ProfileState& s, std::string_view profile_id, std::string_view pin,
                                                   std::string_view device_key, bool remember, std::int64_t now);
std::optional<ProfileView> use_profile_token(ProfileState& s, std::string_view token, std::int64_t now);
bool sign_out_profile(ProfileState& s, std::string_view token);
bool reset_profile_pin(ProfileState& s, std::string_view profile_id);

bool remove_profile_by_id(ProfileState& s, std::string_view profile_id);
void remove_tokens_of_profile(ProfileState& s, std::string_view profile_id);
void remove_tokens_of_profile_on_device(ProfileState& s, std::string_view profile_id, std::string_view device_key);
bool remove_token_by_hash(ProfileState& s, std::string_view token_hash);
void remove_tokens_of_device(ProfileState& s, std::string_view device_key);
void prune_profile_tokens(std::vector<ProfileToken>& tokens, std::int64_t now);
// The makers of the profiles whose create's sign-in is still among `tokens` (issued as the profile was
// created, to the device that created it): all a host knew before their makers were kept on disk.
ProfileMakers makers_of(const std::vector<Profile>& profiles, const std::vector<ProfileToken>& tokens);

// Writes who made each profile beside "host.json"; failures are logged.
void save_profile_makers(HostState& state);

// The operations of the running host; each takes "profiles lock" itself and saves "host.json" after.
std::expected<SignedIn, HostError> create_profile_and_save(HostState& state, std::string_view name, std::string_view pin,
                                                           std::uint8_t color, bool remember,
                                                           std::string_view device_key);
std::expected<SignedIn, HostError> sign_in_profile_and_save(HostState& state, std::string_view profile_id,
                                                            std::string_view pin, bool remember,
                                                            std::string_view device_key);
// Refreshes the sign-in's times; saves "host.json" only when the stored time of the sign-in is an hour
// or more behind (or missing), so that a sign-in in daily use never expires for want of a save.
std::optional<ProfileView> use_profile(HostState& state, std::string_view token);
std::expected<bool, HostError> sign_out_profile_and_save(HostState& state, std::string_view token);
std::expected<bool, HostError> reset_profile_pin_and_save(HostState& state, std::string_view profile_id);
std::expected<bool, HostError> remove_profile(HostState& state, std::string_view profile_id);
// Clears the session and answers SignedOut when its token is no longer stored.
std::expected<void, HostError> check_profile_session(HostState& state, std::optional<ProfileSession>& session);
std::vector<ProfileView> list_profiles(HostState& state);
std::vector<ProfileSummary> profile_summaries(HostState& state);

}  // namespace pellix::host
