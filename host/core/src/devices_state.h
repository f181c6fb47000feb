#pragma once
// The devices part of the host state: paired devices, pairing requests, and the kicks a device's
// connections hear when its rights change.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pellix/host/core/broadcast.h"
#include "pellix/host/core/registry_records.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/traffic.h"
#include "pellix/net/pairing.h"

namespace pellix::host {

struct PendingPairing {
  std::string id;  // 64 lower-case hex digits
  std::string device_name;
  std::string device_id;
  std::string client_nonce;  // as the device sent it, cut to kept_client_nonce_chars
  std::string server_nonce;
  std::optional<std::string> pin;
  MonotonicTime created;
  std::uint32_t wrong_pins = 0;
  std::string source;  // the remote address that began it; its wrong proofs count against it
};

// The recent wrong proofs of one remote address.
struct WrongProofs {
  std::string source;  // empty: an address that is not known
  std::deque<MonotonicTime> times;  // within wrong_proof_window, oldest first, at most wrong_proof_budget
  std::optional<MonotonicTime> warned_until;  // refusals until then were told at WARN already
};

// Behind "registry lock".
struct Registry {
  std::vector<Device> devices;
  std::vector<PendingPairing> pending;
  bool require_pin = true;
  std::vector<WrongProofs> wrong_proofs;  // by address, at most wrong_proof_sources
  WrongProofs wrong_proof_overflow;       // addresses that found every place held by a pause
};

struct DevicesPart {
  Guarded<Registry> registry{"registry lock"};
  // The PBKDF2 rounds of the PIN proofs, fixed at start (see HostOptions).
  int pin_proof_iterations = net::pin_proof_iterations;
  // The token hash of a device revoked or whose write permission changed, heard by its connections.
  Broadcast<std::string> kicks{16};
};

}  // namespace pellix::host
