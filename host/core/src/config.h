#pragma once
// The settings record, stored as "host.json": identity, vault, switches, profiles and their
// sign-ins, devices and the conversion settings. It is the only store written indented, and it
// holds the TLS private key and token hashes, so it is kept private to its user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/finite.h"
#include "pellix/host/core/profiles_records.h"
#include "pellix/host/core/registry_records.h"
#include "pellix/json/json.h"
#include "pellix/json/store.h"

namespace pellix::host {

// Which library sections devices show.
struct Sections {
  bool movies = true;
  bool series = true;
  bool videos = true;
  bool music = true;
  bool photos = true;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Sections", field("movies", &Sections::movies, Defaulted),
                  field("series", &Sections::series, Defaulted), field("videos", &Sections::videos, Defaulted),
                  field("music", &Sections::music, Defaulted), field("photos", &Sections::photos, Defaulted));
  }
  friend bool operator==(const Sections&, const Sections&) = default;
};

// The stored result of the conversion measurement.
struct Measured {
  std::string by;  // display text of the measured route, e.g. "the processor"
  std::uint32_t atOnce = 0;
  Finite speed;  // multiple of real time
  std::int64_t at = 0;
  std::uint32_t settings = 0;  // version of the measuring method; a lower one than the current is out of date

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Measured", field("by", &Measured::by), field("atOnce", &Measured::atOnce),
                  field("speed", &Measured::speed), field("at", &Measured::at),
                  field("settings", &Measured::settings, Defaulted));
  }
  friend bool operator==(const Measured&, const Measured&) = default;
};

// A path kept as its text. Reading names "path string" in its faults; a path that is not valid
// UTF-8 cannot be written ("path contains invalid UTF-8 characters").
struct PathText {
  static constexpr bool fallible = true;
  static bool read(json::Reader& r, std::filesystem::path& out);
  static bool write(json::Writer& w, const std::filesystem::path& value);
};

struct HostConfig {
  std::string cert_der;  // hex text of the DER bytes, written back exactly as read
  std::string key_der;
  std::optional<std::filesystem::path> vault_path;  // none while no vault is chosen
  std::string vault_name;
  std::string host_name;
  std::uint16_t port = 0;
  bool require_pin = true;
  bool start_with_windows = false;
  bool library_enabled = false;
  bool posters = false;
  std::string tmdb_key;  // empty when none is set
  bool progress_per_device = false;  // read and held, never written
  std::vector<Profile> profiles;
  std::vector<ProfileToken> profile_tokens;
  Sections sections;
  bool convert_enabled = true;
  std::optional<std::uint32_t> convert_at_once;  // none leaves it to the measurement
  std::optional<Measured> convert_measured;
  std::vector<Device> devices;

  // vault_path may be missing from an object, but an array must hold it (null or a path).
  static constexpr auto json_record() {
    using namespace pellix::json;
    using C = HostConfig;
    return record("HostConfig", field("cert_der", &C::cert_der), field("key_der", &C::key_der),
                  field_with<OptionalWith<PathText>>("vault_path", &C::vault_path),
                  field("vault_name", &C::vault_name), field("host_name", &C::host_name), field("port", &C::port),
                  field("require_pin", &C::require_pin, Defaulted),
                  field("start_with_windows", &C::start_with_windows, Defaulted),
                  field("library_enabled", &C::library_enabled, Defaulted), field("posters", &C::posters, Defaulted),
                  field("tmdb_key", &C::tmdb_key, Defaulted),
                  field("progress_per_device", &C::progress_per_device, Defaulted | ReadOnly),
                  field("profiles", &C::profiles, Defaulted), field("profile_tokens", &C::profile_tokens, Defaulted),
                  field("sections", &C::sections, Defaulted), field("convert_enabled", &C::convert_enabled, Defaulted),
                  field("convert_at_once", &C::convert_at_once, Defaulted),
                  field("convert_measured", &C::convert_measured, Defaulted), field("devices", &C::devices, Defaulted));
  }
  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// The bytes of "host.json" exactly as on disk (no byte-order mark removed).
std::expected<HostConfig, json::Error> parse_host_config(std::string_view bytes);

// The indented text of "host.json"; fails only on a vault path that is not valid UTF-8.
std::expected<std::string, json::Error> host_config_text(const HostConfig& config);

// How "host.json" is written: indented, owner-only (0600), folders created owner-only (0700).
inline constexpr json::StoreOptions host_config_store_options{
    .layout = json::Layout::Indented, .create_folders = true, .file_mode = 0600u, .folder_mode = 0700u};

}  // namespace pellix::host
