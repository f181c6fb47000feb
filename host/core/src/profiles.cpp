/*
 * Keeps the profiles people sign in to, their PIN hashes and the tokens that stand for a sign-in.
 * The functions that take a ProfileState work on memory alone and expect the caller to hold the
 * lock around it; those that take a HostState lock it for a short block, call them, let go and
 * only then write to disk. A create or a sign-in ends in issue_profile_token, which hands the
 * plain token out once and stores its hash, so later requests are matched by hashing what the
 * device sends. Removing a profile also reaches the watch progress and stars kept for it, each
 * behind its own lock.
 */
#include "pellix/host/core/profiles.h"

#include <algorithm>

#include <argon2.h>

#include "pellix/host/core/log.h"
#include "pellix/host/core/order.h"
#include "pellix/host/core/progress.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/stars.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/text.h"
#include "pellix/net/pairing.h"

namespace pellix::host {

namespace {

// argon2id, version 19, 19,456 KiB, 2 passes, 1 lane, 16-byte salt, 32-byte hash.
constexpr std::uint32_t pin_memory_kib = 19456;
constexpr std::uint32_t pin_passes = 2;
constexpr std::uint32_t pin_lanes = 1;
constexpr std::size_t pin_salt_bytes = 16;
constexpr std::size_t pin_hash_bytes = 32;

// An idle limit, not an age: callers compare it with the time since last_used, so each accepted
// use starts it again. A token that is not remembered still passes after 86,400 idle seconds and
// fails at 86,401.
std::int64_t life_of(const ProfileToken& t) { return t.remembered ? remembered_token_life : token_life; }

// The pointer leads into the vector, so it holds only while the lock is held and no profile is
// added or removed. Null when no profile has the id.
Profile* find_profile(ProfileState& s, std::string_view id) {
  for (auto& p : s.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

HostError no_randomness(const net::NetError& e) {
  return HostError::bad_request(fmt::format("no randomness available: {}", e));
}

// The token's last_used as of the last save of "host.json" (the settings record holds those lists).
bool token_save_due(HostState& state, std::string_view token_hash, std::int64_t last_used) {
  // The saved copy is what counts here: use_profile has already moved the live token's last_used
  // to now, so a comparison with that one would give zero each time.
  auto config = state.config.lock();
  for (const auto& t : config->profile_tokens)
    if (t.token_hash == token_hash) return last_used - t.last_used >= usage_save_interval;
  return true;  // not in the file yet (a failed save): worth another try
}

}  // namespace

// The PIN hash is reduced to whether there is one, so the hash itself does not travel with a view.
ProfileView profile_view(const Profile& p) { return {p.id, p.name, p.color, p.pin_hash.has_value(), p.last_used}; }

// The limit is measured on the cleaned name, which is also what comes back; create_profile stores
// that and not its argument.
std::expected<std::string, HostError> check_profile_name(std::string_view name) {
  auto cleaned = text::collapse_white_space(name);
  if (cleaned.empty()) return std::unexpected(HostError::bad_request("a profile needs a name"));
  if (text::count_chars(cleaned) > max_profile_name_chars)
    return std::unexpected(HostError::bad_request("that name is longer than 32 letters"));
  return cleaned;
}

std::expected<void, HostError> check_pin(std::string_view pin) {
  // Only the ASCII digits pass, so the size in bytes is also the number of digits.
  bool ok = pin.size() >= 4 && pin.size() <= 8 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return std::unexpected(HostError::bad_request("a PIN is 4 to 8 digits"));
  return {};
}

// Takes the PIN as it comes: both callers run check_pin first. The random salt gives two profiles
// with the same PIN different strings, so hashes can't be compared with each other, only verified.
std::expected<std::string, HostError> hash_pin(std::string_view pin) {
  auto salt = net::random_bytes(pin_salt_bytes);
  if (!salt) return std::unexpected(no_randomness(salt.error()));
  auto length = argon2_encodedlen(pin_passes, pin_memory_kib, pin_lanes, pin_salt_bytes, pin_hash_bytes, Argon2_id);
  std::string encoded(length, '\0');
  int rc = argon2id_hash_encoded(pin_passes, pin_memory_kib, pin_lanes, pin.data(), pin.size(), salt->data(),
                                 salt->size(), pin_hash_bytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(HostError::bad_request(fmt::format("could not keep the PIN: {}", argon2_error_message(rc))));
  // The buffer had room for the terminating null, which must not become part of the stored string.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

bool verify_pin(std::string_view phc, std::string_view pin) {
  std::string encoded(phc);  // the library wants it terminated
  // Only argon2id strings are ours; anything else counts as a wrong PIN.
  if (!encoded.starts_with("$argon2id$")) return false;
  // The salt and the costs are read from the string itself, so a change to the pin constants
  // affects new hashes only and the stored ones still verify.
  return argon2id_verify(encoded.c_str(), pin.data(), pin.size()) == ARGON2_OK;
}

std::string lock_wait_text(std::int64_t seconds_left) {
  if (seconds_left <= 59) return fmt::format("{} seconds", seconds_left);
  // Adding 59 before the division rounds up: 61 seconds give 120 / 60 = 2 minutes, so nobody is
  // told to come back too early.
  return fmt::format("{} minutes", (seconds_left + 59) / 60);
}

std::expected<std::string, HostError> issue_profile_token(ProfileState& s, std::string_view profile_id,
                                                          std::string_view device_key, bool remember, std::int64_t now) {
  // Drawn before anything is removed: when no randomness is to be had, the device keeps the
  // sign-in it has.
  auto token = net::new_nonce();
  if (!token) return std::unexpected(no_randomness(token.error()));
  // A device holds one sign-in per profile; a new one replaces the old, whose token stops working.
  remove_tokens_of_profile_on_device(s, profile_id, device_key);
  // created_at is the caller's `now`. For a create that is also the profile's created_at, and
  // makers_of relies on the two being equal.
  s.tokens.push_back({hash_token(*token), std::string(profile_id), std::string(device_key), remember, now, now});
  return *token;
}

std::expected<SignedIn, HostError> create_profile(ProfileState& s, std::string_view name, std::string_view pin,
                                                  std::uint8_t color, std::string_view device_key, bool remember,
                                                  std::int64_t now) {
  // The cheap checks come before the costly hash, and the state stays untouched until the name,
  // the PIN, the id and the hash are all in hand.
  auto cleaned = check_profile_name(name);
  if (!cleaned) return std::unexpected(cleaned.error());
  if (auto ok = check_pin(pin); !ok) return std::unexpected(ok.error());
  // Names are compared in lower case but stored as typed: with "Mia" present, "MIA" is refused.
  auto lower = text::to_lower(*cleaned);
  for (const auto& p : s.profiles)
    if (text::to_lower(p.name) == lower)
      return std::unexpected(HostError::exists_sentence(fmt::format("there is already a profile called {}", *cleaned)));
  if (s.profiles.size() >= max_profiles)
    return std::unexpected(HostError::bad_request(fmt::format("a host keeps up to {} profiles", max_profiles)));
  auto nonce = net::new_nonce();
  if (!nonce) return std::unexpected(no_randomness(nonce.error()));
  auto hash = hash_pin(pin);
  if (!hash) return std::unexpected(hash.error());

  Profile p;
  // The token comes from a nonce of its own, so the id, which devices get to see, gives away no
  // part of it.
  p.id = nonce->substr(0, 16);
  p.name = *cleaned;
  // Keeps the low three bits, so the stored color is 0 to 7; 9 becomes 1.
  p.color = static_cast<std::uint8_t>(color & 7);
  p.pin_hash = std::move(*hash);
  p.created_at = now;
  p.last_used = now;
  // Copied, not moved: the lines below still read `p`.
  s.profiles.push_back(p);
  s.makers[p.id] = std::string(device_key);
  auto token = issue_profile_token(s, p.id, device_key, remember, now);
  if (!token) return std::unexpected(token.error());
  return SignedIn{profile_view(p), std::move(*token)};
}

std::expected<SignedIn, HostError> sign_in_profile(ProfileState& s, std::string_view profile_id, std::string_view pin,
                                                   std::string_view device_key, bool remember, std::int64_t now) {
  auto id = std::string(profile_id);
  // Comes before the PIN is looked at, so during a lock even the right PIN is refused and further
  // tries add nothing to the count. At locked_until itself the next try is let through.
  if (auto it = s.failures.find(id); it != s.failures.end() && it->second.locked_until > now) {
    return std::unexpected(
        HostError::denied(fmt::format("too many wrong PINs; try again in {}", lock_wait_text(it->second.locked_until - now))));
  }
  auto* profile = find_profile(s, profile_id);
  // No record of wrong PINs for an id that names no profile: such ids cost no memory.
  if (!profile) return std::unexpected(HostError::not_found("that profile"));

  // A profile without a PIN, as reset_profile_pin leaves it, takes the PIN of this sign-in as its
  // own, under the same rules as at a create.
  if (!profile->pin_hash) {
    if (auto ok = check_pin(pin); !ok) return std::unexpected(ok.error());
    auto hash = hash_pin(pin);
    if (!hash) return std::unexpected(hash.error());
    profile->pin_hash = std::move(*hash);
  } else if (!verify_pin(*profile->pin_hash, pin)) {
    auto& f = s.failures[id];
    ++f.failures;
    if (f.failures >= pin_failures_before_lock) {
      // The failure that reaches the threshold locks for 30 seconds, the next for 60, then 120, up
      // to longest_lock_seconds. The count outlives an expired lock, so one more wrong PIN locks
      // for longer at once. The bound of 10 keeps the shift in range however high the count
      // climbs.
      auto doublings = std::min<std::uint32_t>(f.failures - pin_failures_before_lock, 10);
      f.locked_until = now + std::min<std::int64_t>(30LL << doublings, longest_lock_seconds);
    }
    return std::unexpected(HostError::denied("that PIN is not right"));
  }

  // Only a success gets here, so the next wrong PIN starts counting from one.
  s.failures.erase(id);
  profile->last_used = now;
  auto view = profile_view(*profile);
  auto token = issue_profile_token(s, id, device_key, remember, now);
  if (!token) return std::unexpected(token.error());
  return SignedIn{view, std::move(*token)};
}

std::optional<ProfileView> use_profile_token(ProfileState& s, std::string_view token, std::int64_t now) {
  auto hash = hash_token(token);
  for (auto& t : s.tokens) {
    if (t.token_hash != hash) continue;
    // An expired sign-in is refused without touching last_used, so trying it can't bring it back.
    // It stays in the list until something removes it.
    if (now - t.last_used > life_of(t)) return std::nullopt;
    t.last_used = now;
    if (auto* p = find_profile(s, t.profile_id)) {
      p->last_used = now;
      return profile_view(*p);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool sign_out_profile(ProfileState& s, std::string_view token) { return remove_token_by_hash(s, hash_token(token)); }

bool reset_profile_pin(ProfileState& s, std::string_view profile_id) {
  auto* p = find_profile(s, profile_id);
  if (!p) return false;
  // With the hash gone, the next sign-in sets a new PIN. The tokens go too, so each device has to
  // sign in again, and so does the failure record, or an old lock would hold up that sign-in.
  p->pin_hash.reset();
  remove_tokens_of_profile(s, profile_id);
  s.failures.erase(std::string(profile_id));
  return true;
}

// Leaves the profile's tokens and failure record in place; remove_profile clears those under the
// same lock.
bool remove_profile_by_id(ProfileState& s, std::string_view profile_id) {
  s.makers.erase(std::string(profile_id));
  auto before = s.profiles.size();
  std::erase_if(s.profiles, [&](const Profile& p) { return p.id == profile_id; });
  return s.profiles.size() < before;
}

void remove_tokens_of_profile(ProfileState& s, std::string_view profile_id) {
  std::erase_if(s.tokens, [&](const ProfileToken& t) { return t.profile_id == profile_id; });
}

void remove_tokens_of_profile_on_device(ProfileState& s, std::string_view profile_id, std::string_view device_key) {
  std::erase_if(s.tokens,
                [&](const ProfileToken& t) { return t.profile_id == profile_id && t.device_key == device_key; });
}

bool remove_token_by_hash(ProfileState& s, std::string_view token_hash) {
  auto before = s.tokens.size();
  std::erase_if(s.tokens, [&](const ProfileToken& t) { return t.token_hash == token_hash; });
  return s.tokens.size() < before;
}

// Ends the device's sign-ins to all profiles; the profiles and the record of their makers stay.
void remove_tokens_of_device(ProfileState& s, std::string_view device_key) {
  std::erase_if(s.tokens, [&](const ProfileToken& t) { return t.device_key == device_key; });
}

ProfileMakers makers_of(const std::vector<Profile>& profiles, const std::vector<ProfileToken>& tokens) {
  ProfileMakers makers;
  // Equal times mark the token that came with the create. For a profile made at 1000, a token from
  // 1000 names the maker; once that device signs in again at 2000, its token is replaced and the
  // profile gets no entry.
  for (const auto& profile : profiles)
    for (const auto& token : tokens)
      if (token.profile_id == profile.id && token.created_at == profile.created_at) {
        makers.emplace(profile.id, token.device_key);
        break;
      }
  return makers;
}

// Uses the same test as use_profile_token, so a token that would still be accepted is not dropped.
void prune_profile_tokens(std::vector<ProfileToken>& tokens, std::int64_t now) {
  std::erase_if(tokens, [&](const ProfileToken& t) { return now - t.last_used > life_of(t); });
}

void save_profile_makers(HostState& state) {
  auto saved = state.profiles.makers_saves.save([&] {
    // Takes the profiles lock itself, for this statement only, so callers must have left their own
    // locked block before they save.
    std::expected<std::string, json::Error> text = profile_makers_text(state.profiles.accounts.lock()->makers);
    return json::StoreSnapshot<std::expected<std::string, json::Error>>{profile_makers_path(data_dir(state)), std::move(text)};
  });
  if (!saved) logger(server_target)->warn("could not keep which device made each profile: {}", saved.error().message);
}

std::expected<SignedIn, HostError> create_profile_and_save(HostState& state, std::string_view name, std::string_view pin,
                                                           std::uint8_t color, bool remember,
                                                           std::string_view device_key) {
  // A placeholder that lets the result outlive the locked block, which overwrites it in either
  // case.
  std::expected<SignedIn, HostError> done = std::unexpected(HostError::unauthenticated());
  {
    auto profiles = state.profiles.accounts.lock();
    done = create_profile(*profiles, name, pin, color, device_key, remember, state.unix_now());
  }
  if (!done) return done;
  // Before the settings: a profile that reaches "host.json" has its maker on disk already.
  save_profile_makers(state);
  if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  return done;
}

std::expected<SignedIn, HostError> sign_in_profile_and_save(HostState& state, std::string_view profile_id,
                                                            std::string_view pin, bool remember,
                                                            std::string_view device_key) {
  std::expected<SignedIn, HostError> done = std::unexpected(HostError::unauthenticated());
  {
    auto profiles = state.profiles.accounts.lock();
    done = sign_in_profile(*profiles, profile_id, pin, device_key, remember, state.unix_now());
  }
  if (!done) return done;
  if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  return done;
}

std::optional<ProfileView> use_profile(HostState& state, std::string_view token) {
  std::optional<ProfileView> view;
  // One reading of the clock serves both the refresh and token_save_due, so their difference is
  // exactly how far the file lags behind.
  std::int64_t now = state.unix_now();
  {
    auto profiles = state.profiles.accounts.lock();
    view = use_profile_token(*profiles, token, now);
  }
  // A sign-in in daily use must not expire at the next start for want of a save.
  if (view && token_save_due(state, hash_token(token), now)) {
    // A failed save is only logged: the sign-in itself was good, and the next use finds the file
    // still behind and tries again.
    if (auto saved = save_config(state); !saved)
      logger(server_target)->warn("could not save when a profile was last used: {}", saved.error());
  }
  return view;
}

std::expected<bool, HostError> sign_out_profile_and_save(HostState& state, std::string_view token) {
  bool gone;
  {
    auto profiles = state.profiles.accounts.lock();
    gone = sign_out_profile(*profiles, token);
  }
  // An unknown token changed nothing, so nothing is written, and false is an answer, not an error.
  if (gone) {
    if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  }
  return gone;
}

std::expected<bool, HostError> reset_profile_pin_and_save(HostState& state, std::string_view profile_id) {
  bool found;
  {
    auto profiles = state.profiles.accounts.lock();
    found = reset_profile_pin(*profiles, profile_id);
  }
  if (found) {
    if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  }
  return found;
}

std::expected<bool, HostError> remove_profile(HostState& state, std::string_view profile_id) {
  bool gone;
  {
    auto profiles = state.profiles.accounts.lock();
    // The three removals share one lock, so no other holder of it meets a sign-in whose profile is
    // already gone.
    gone = remove_profile_by_id(*profiles, profile_id);
    remove_tokens_of_profile(*profiles, profile_id);
    profiles->failures.erase(std::string(profile_id));
  }
  if (!gone) return false;
  if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  // The reverse of the order at a create: the profile leaves "host.json" first. A stop in between
  // leaves a maker without a profile, not a profile without its maker.
  save_profile_makers(state);

  bool had_progress;
  {
    auto progress = state.profiles.progress.lock();
    // Progress knows the viewer as "profile:" and the id, while the stars below use the bare id;
    // without the prefix nothing would be found here.
    had_progress = forget_viewer(progress->store, "profile:" + std::string(profile_id));
  }
  // Written after the progress lock is released, and only if there was something to forget.
  if (had_progress) save_progress(state);
  bool had_stars;
  {
    auto stars = state.profiles.stars.lock();
    had_stars = stars->store.erase(std::string(profile_id)) > 0;
  }
  if (had_stars) save_stars(state);
  return true;
}

std::expected<void, HostError> check_profile_session(HostState& state, std::optional<ProfileSession>& session) {
  // A connection with no profile in use passes; callers that need one must check for it
  // themselves.
  if (!session) return {};
  bool found = false;
  {
    auto profiles = state.profiles.accounts.lock();
    // Only presence counts, not age, and last_used stays as it is. A sign-out, a PIN reset, a
    // removal, or a new sign-in to the same profile from the same device takes the token away and
    // so ends the session at its next check.
    for (const auto& t : profiles->tokens)
      if (t.token_hash == session->token_hash && t.profile_id == session->profile_id) {
        found = true;
        break;
      }
  }
  if (found) return {};
  // Cleared before the error goes out, so the same connection passes the next check as one without
  // a profile.
  session.reset();
  return std::unexpected(HostError::signed_out());
}

std::vector<ProfileView> list_profiles(HostState& state) {
  auto profiles = state.profiles.accounts.lock();
  std::vector<ProfileView> out;
  for (const auto& p : profiles->profiles) out.push_back(profile_view(p));
  return out;
}

std::vector<ProfileSummary> profile_summaries(HostState& state) {
  // Fetched before the profiles lock is taken, so that this call does not run under it.
  auto known = devices(state);
  auto profiles = state.profiles.accounts.lock();
  std::vector<ProfileSummary> out;
  for (const auto& p : profiles->profiles) {
    ProfileSummary s{p.id, p.name, p.color, p.pin_hash.has_value(), p.created_at, p.last_used, {}};
    for (const auto& t : profiles->tokens) {
      if (t.profile_id != p.id) continue;
      // Stands when no paired device has the token's key: such a sign-in is still listed, not
      // hidden.
      std::string name = "A device no longer paired";
      for (const auto& d : known)
        if (device_key(d) == t.device_key) {
          name = d.name;
          break;
        }
      s.devices.push_back({std::move(name), t.remembered, t.last_used});
    }
    sort_profile_devices(s.devices);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellix::host
