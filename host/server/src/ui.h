#pragma once
// The dashboard's records: what the status, devices, pending-pairing and drive commands answer, the
// failure value of every command, and the reading of the set_sections argument. All are written as
// compact JSON with camel-case keys in declared order, like the device replies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/config.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/setters.h"
#include "pellix/host/media/library.h"
#include "pellix/json/json.h"

namespace pellix::host {

struct VaultView {
  std::string path;  // as display_path shows it
  std::string name;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  bool available = false;  // false while the vault's drive is gone
  // Folders whose changes only a rescan finds: the system's allowance of folder watches ran out.
  std::uint64_t unwatchedFolders = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("VaultView", field("path", &VaultView::path), field("name", &VaultView::name),
                  field("free", &VaultView::free), field("total", &VaultView::total),
                  field("available", &VaultView::available), field("unwatchedFolders", &VaultView::unwatchedFolders));
  }
  friend bool operator==(const VaultView&, const VaultView&) = default;
};

struct HostStatus {
  std::string hostId;
  std::string hostName;
  std::uint16_t port = 0;
  bool requirePin = true;
  bool startWithWindows = false;
  std::optional<VaultView> vault;  // null when no vault is chosen
  std::vector<std::string> addresses;
  std::uint64_t deviceCount = 0;
  LibraryStatus library;
  std::vector<ProfileSummary> profiles;
  Sections sections;
  bool serving = false;
  std::optional<std::string> problem;  // null while sharing has not stopped
  ConversionStatus conversion;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using S = HostStatus;
    return record("HostStatus", field("hostId", &S::hostId), field("hostName", &S::hostName), field("port", &S::port),
                  field("requirePin", &S::requirePin), field("startWithWindows", &S::startWithWindows),
                  field("vault", &S::vault), field("addresses", &S::addresses), field("deviceCount", &S::deviceCount),
                  field("library", &S::library), field("profiles", &S::profiles), field("sections", &S::sections),
                  field("serving", &S::serving), field("problem", &S::problem), field("conversion", &S::conversion));
  }
};

struct DeviceView {
  std::string id;  // the device's token_hash, by which the dashboard names it
  std::string name;
  std::int64_t pairedAt = 0;
  std::int64_t lastSeen = 0;
  bool writable = false;
  bool online = false;
  std::uint32_t connections = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double sendRate = 0;  // bytes per second; null when not finite
  double receiveRate = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using D = DeviceView;
    return record("DeviceView", field("id", &D::id), field("name", &D::name), field("pairedAt", &D::pairedAt),
                  field("lastSeen", &D::lastSeen), field("writable", &D::writable), field("online", &D::online),
                  field("connections", &D::connections), field("sent", &D::sent), field("received", &D::received),
                  field("sendRate", &D::sendRate), field("receiveRate", &D::receiveRate));
  }
};

struct PairingView {
  std::string id;
  std::string deviceName;
  std::optional<std::string> pin;  // null when PINs are not required
  std::uint64_t secondsLeft = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("PairingView", field("id", &PairingView::id), field("deviceName", &PairingView::deviceName),
                  field("pin", &PairingView::pin), field("secondsLeft", &PairingView::secondsLeft));
  }
};

struct DriveView {
  std::string path;
  std::string name;   // the label or kind name, then the drive's place in parentheses
  std::string label;  // empty when the drive has none
  std::string kind;   // "fixed", "removable", "network", "cdrom" or "other"
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  bool ready = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("DriveView", field("path", &DriveView::path), field("name", &DriveView::name),
                  field("label", &DriveView::label), field("kind", &DriveView::kind), field("free", &DriveView::free),
                  field("total", &DriveView::total), field("ready", &DriveView::ready));
  }
};

// The failure value of a command: `kind` is "notfound", "denied", "exists", "pairing" or "error".
struct CommandError {
  std::string kind;
  std::string message;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("CommandError", field("kind", &CommandError::kind), field("message", &CommandError::message));
  }
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The answers' text. Writing these records cannot fail.
std::string write_host_status(const HostStatus& status);
std::string write_device_views(const std::vector<DeviceView>& devices);
std::string write_pairing_views(const std::vector<PairingView>& pairings);
std::string write_drive_views(const std::vector<DriveView>& drives);
std::string write_command_error(const CommandError& error);

// The `sections` argument of set_sections: an array of up to five booleans in the order movies,
// series, videos, music, photos, or an object with those keys (others are read over); a flag not
// given stays on. An array longer than five fails without a position, once it has been read.
std::expected<Sections, json::Error> read_sections_argument(std::string_view value);

}  // namespace pellix::host
