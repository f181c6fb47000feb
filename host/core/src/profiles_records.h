#pragma once
// Viewer profiles and the devices' sign-ins to them, as "host.json" keeps them.

#include <cstdint>
#include <optional>
#include <string>

#include "pellix/json/codec.h"

namespace pellix::host {

struct Profile {
  std::string id;  // 16 lower-case hex digits, never changed
  std::string name;
  std::uint8_t color = 0;
  std::optional<std::string> pin_hash;  // argon2id PHC string; none when the profile has no PIN
  std::int64_t created_at = 0;
  std::int64_t last_used = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Profile", field("id", &Profile::id), field("name", &Profile::name),
                  field("color", &Profile::color, Defaulted), field("pin_hash", &Profile::pin_hash, Defaulted),
                  field("created_at", &Profile::created_at), field("last_used", &Profile::last_used, Defaulted));
  }
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct ProfileToken {
  std::string token_hash;  // SHA-256 hex of the profile token
  std::string profile_id;
  std::string device_key;  // the holder's device_id, or its token_hash when that is empty
  bool remembered = false;
  std::int64_t created_at = 0;
  std::int64_t last_used = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ProfileToken", field("token_hash", &ProfileToken::token_hash),
                  field("profile_id", &ProfileToken::profile_id), field("device_key", &ProfileToken::device_key),
                  field("remembered", &ProfileToken::remembered), field("created_at", &ProfileToken::created_at),
                  field("last_used", &ProfileToken::last_used));
  }
  friend bool operator==(const ProfileToken&, const ProfileToken&) = default;
};

}  // namespace pellix::host
