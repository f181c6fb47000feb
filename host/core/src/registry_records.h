#pragma once
// The paired device as "host.json" keeps it in its `devices` list.

#include <cstdint>
#include <string>

#include "pellix/json/codec.h"

namespace pellix::host {

struct Device {
  std::string token_hash;  // SHA-256 hex of the device token; the device's identity in the host
  std::string name;
  std::int64_t paired_at = 0;
  std::int64_t last_seen = 0;
  bool writable = false;
  std::string device_id;  // lower-cased hex the device gave of itself, or empty
  bool named_by_host = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Device", field("token_hash", &Device::token_hash), field("name", &Device::name),
                  field("paired_at", &Device::paired_at), field("last_seen", &Device::last_seen),
                  field("writable", &Device::writable), field("device_id", &Device::device_id, Defaulted),
                  field("named_by_host", &Device::named_by_host, Defaulted));
  }
  friend bool operator==(const Device&, const Device&) = default;
};

}  // namespace pellix::host
