#pragma once
// The registry: paired devices and pending pairing requests, with every rule about them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/devices_state.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/traffic.h"
#include "pellix/net/discovery.h"

namespace pellix::host {

class HostState;

inline constexpr std::int64_t unseen_device_life = 2'592'000;  // 30 days
// last_seen and a token's last_used decide pruning and expiry at the next start; they are saved on
// their own when they moved this far since the last save, and on the program's way out.
inline constexpr std::int64_t usage_save_interval = 3600;

// Discovery's view of the host.
using BeaconInfo = net::BeaconInfo;

std::string hash_token(std::string_view token);
std::string normalise_device_id(std::string_view id);
std::string clean_device_name(std::string_view name);
// A device's `device_id`, or its `token_hash` when it has none.
std::string device_key(const Device& d);

// Operations on a locked registry. `now` is the monotonic clock; `unix_now` whole Unix seconds.
void prune_expired_pairings(std::vector<PendingPairing>& pending, MonotonicTime now);
// `source` is the remote address asking (empty when not known).
std::expected<PendingPairing, HostError> begin_pairing(Registry& r, MonotonicTime now, std::string_view name,
                                                       std::string_view id, std::string_view client_nonce,
                                                       std::string_view source = {});
// Finishing a pairing takes three steps, as pair_device below takes them: a copy of the request
// (none once it has expired), the proof check without the lock (a full PBKDF2 run), and the verdict,
// which answers the new device token or counts a wrong proof.
std::optional<PendingPairing> pending_request(Registry& r, MonotonicTime now, std::string_view request_id);
bool proof_holds(const PendingPairing& request, std::string_view host_id, const std::optional<std::string>& proof,
                 int iterations);
std::expected<std::string, HostError> settle_pairing(Registry& r, MonotonicTime now, std::int64_t unix_now,
                                                     std::string_view request_id, bool proof_ok);
std::optional<Device> authenticate_device(std::vector<Device>& devices, std::string_view token, std::int64_t unix_now);
std::optional<Device> find_device(const std::vector<Device>& devices, std::string_view token_hash);
bool refresh_device_identity(std::vector<Device>& devices, std::string_view token_hash, std::string_view id,
                             std::string_view name);
// Removes devices without an id whose last_seen is 30 days or more before `unix_now`; answers how many.
std::size_t prune_devices(std::vector<Device>& devices, std::int64_t unix_now);

// Operations on the host state; each takes the locks it needs and saves "host.json" after a change.
std::expected<PendingPairing, HostError> pair_begin(HostState& state, std::string_view name, std::string_view id,
                                                    std::string_view client_nonce, std::string_view source = {});
// Checks the proof outside "registry lock", then pairs; on success saves "host.json" and answers the
// new device token.
std::expected<std::string, HostError> pair_device(HostState& state, std::string_view request_id,
                                                  const std::optional<std::string>& proof);
// pair_device's steps for a caller that checks the proof elsewhere: the request under the lock, and
// the verdict with the save.
std::optional<PendingPairing> pending_request(HostState& state, std::string_view request_id);
std::expected<std::string, HostError> settle_and_save(HostState& state, std::string_view request_id, bool proof_ok);
// authenticate_device under the lock; saves when last_seen moved an hour past its stored value.
std::optional<Device> authenticate(HostState& state, std::string_view token);
// refresh_device_identity under the lock; saves when something changed.
std::expected<bool, HostError> refresh_identity(HostState& state, std::string_view token_hash, std::string_view id,
                                                std::string_view name);
std::vector<Device> devices(HostState& state);
TrafficMap traffic_snapshot(HostState& state);
std::expected<bool, HostError> rename_device(HostState& state, std::string_view token_hash, std::string_view name);
std::expected<bool, HostError> set_device_writable(HostState& state, std::string_view token_hash, bool writable);
std::expected<bool, HostError> revoke_device(HostState& state, std::string_view token_hash);
bool deny_pairing(HostState& state, std::string_view request_id);
std::vector<PendingPairing> pending_pairings(HostState& state);
// Whole seconds left of a request's 180 s at `now`; 0 once they have passed.
std::int64_t seconds_left(const PendingPairing& p, MonotonicTime now);
std::expected<void, HostError> set_require_pin(HostState& state, bool value);
BeaconInfo beacon_info(HostState& state);

}  // namespace pellix::host
