/*
 * Pairs devices with the host and recognises them afterwards. begin_pairing queues a request with
 * fresh nonces and, if asked for, a PIN; the proof is then checked on a copy of the request, and
 * settle_pairing either counts a wrong proof or swaps the request for a device record and a token,
 * of which only the hash is kept. authenticate later finds the device by that hash. The functions
 * that take a Registry or a device list expect the caller to hold its lock; those that take
 * HostState lock it themselves, let go, and then save the settings where the device list changed.
 */
#include "pellix/host/core/registry.h"

#include <algorithm>

#include <openssl/evp.h>

#include "pellix/host/core/log.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/text.h"
#include "pellix/net/pairing.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whole seconds, rounded down: 59.9 seconds count as 59. A `created` later than `now` gives 0
// rather than a negative age.
std::int64_t age_seconds(MonotonicTime created, MonotonicTime now) {
  if (now <= created) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - created).count();
}

// The pointer leads into `pending`, so adding or removing a request can leave it dangling; copy
// what is needed first.
PendingPairing* find_request(Registry& r, std::string_view id) {
  for (auto& p : r.pending)
    if (p.id == id) return &p;
  return nullptr;
}

void remove_request(Registry& r, std::string_view id) {
  std::erase_if(r.pending, [&](const PendingPairing& p) { return p.id == id; });
}

std::string source_text(std::string_view source) { return source.empty() ? "an unknown address" : std::string(source); }

// Times are appended in order, so the oldest is in front and the loop can stop at the first one
// still inside the window. A time exactly one window old is already gone.
void forget_old_wrong_proofs(WrongProofs& entry, MonotonicTime now) {
  while (!entry.times.empty() && now - entry.times.front() >= wrong_proof_window) entry.times.pop_front();
}

void forget_old_wrong_proofs(Registry& r, MonotonicTime now) {
  for (auto& entry : r.wrong_proofs) forget_old_wrong_proofs(entry, now);
  forget_old_wrong_proofs(r.wrong_proof_overflow, now);
  // Entries left without times give up their place. What remains has at least one time, which
  // record_wrong_proof relies on when it reads `times.back()`. Pointers into the list from before
  // this call no longer hold.
  std::erase_if(r.wrong_proofs, [](const WrongProofs& entry) { return entry.times.empty(); });
}

bool is_paused(const WrongProofs& entry) { return entry.times.size() >= wrong_proof_budget; }

// The entry an address's wrong proofs count in: its own, else, while every place is held by a pause,
// the overflow entry; none when the address has none yet and a place is to be had.
WrongProofs* wrong_proofs_of(Registry& r, std::string_view source) {
  // An address with an entry of its own keeps using it even when the list is full; the overflow
  // entry is only for addresses that have none.
  for (auto& entry : r.wrong_proofs)
    if (entry.source == source) return &entry;
  if (r.wrong_proofs.size() >= wrong_proof_sources && std::ranges::all_of(r.wrong_proofs, is_paused))
    return &r.wrong_proof_overflow;
  return nullptr;
}

// Counts per address rather than per request, so asking for a new request does not give an address
// a fresh budget.
void record_wrong_proof(Registry& r, std::string_view source, MonotonicTime now) {
  forget_old_wrong_proofs(r, now);
  WrongProofs* entry = wrong_proofs_of(r, source);
  if (!entry) {
    if (r.wrong_proofs.size() >= wrong_proof_sources) {
      // Not all are paused, or the overflow entry would have been given.
      auto stalest = std::ranges::min_element(r.wrong_proofs, [](const auto& a, const auto& b) {
        // Entries that are not paused sort first, and among equals the one whose latest wrong
        // proof is oldest. As at least one entry is not paused here, making room never ends a
        // running pause.
        if (is_paused(a) != is_paused(b)) return !is_paused(a);
        return a.times.back() < b.times.back();
      });
      r.wrong_proofs.erase(stalest);
    }
    entry = &r.wrong_proofs.emplace_back(WrongProofs{std::string(source), {}, std::nullopt});
  }
  // From here on the entry may be the shared overflow one, whose count adds up the wrong proofs of
  // several addresses.
  entry->times.push_back(now);
  // Only the last `wrong_proof_budget` decide when the address may ask again.
  if (entry->times.size() > wrong_proof_budget) {
    // A wrong proof during a pause pushes out the oldest time and so prolongs the pause. With a
    // budget of 3 and times 10, 20 and 30, one more at 40 leaves 20, 30 and 40, and the pause ends
    // one window after 20 instead of after 10. The line below is logged when the budget is
    // reached, not again for these.
    entry->times.pop_front();
  } else if (entry->times.size() == wrong_proof_budget) {
    logger(server_target)->info("{} wrong pairing PINs from {} within {} minutes; refusing its pairing requests for a while",
                                wrong_proof_budget, source_text(source),
                                std::chrono::duration_cast<std::chrono::minutes>(wrong_proof_window).count());
  }
}

// When the address's budget of wrong proofs is spent: the moment it may ask again.
std::optional<MonotonicTime> pairing_paused(Registry& r, std::string_view source, MonotonicTime now) {
  forget_old_wrong_proofs(r, now);
  const WrongProofs* entry = wrong_proofs_of(r, source);
  if (!entry || entry->times.size() < wrong_proof_budget) return std::nullopt;
  // The entry holds exactly the budget, so once its oldest time leaves the window the count falls
  // below it and the pause is over. That moment is later than `now`, as older times were just
  // forgotten.
  return entry->times.front() + wrong_proof_window;
}


// The value of `last_seen` in the settings record, which holds the lists as of the last save.
bool usage_save_due(HostState& state, std::string_view token_hash, std::int64_t last_seen) {
  auto config = state.config.lock();
  // Compares with the saved time, not the one in memory, which moves at each authentication. With
  // an interval of 600 seconds and a saved time of 1000, a visit at 1500 is not due and one at
  // 1600 is.
  for (const auto& d : config->devices)
    if (d.token_hash == token_hash) return last_seen - d.last_seen >= usage_save_interval;
  // A device the settings record does not hold yet is due at once.
  return true;
}

}  // namespace

// The hex digest is 64 characters long. It is both what a device record keeps of its token and the
// key by which the functions below look a device up.
std::string hash_token(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  return net::hex_encode(net::ByteView(digest, length));
}

// Gives 16 to 64 hex digits in lower case, so ids that differ only in case compare equal. Anything
// else, such as 15 digits or a dash among them, gives an empty text, which callers treat as having
// no id.
std::string normalise_device_id(std::string_view id) {
  auto t = text::trim(id);
  if (t.size() < 16 || t.size() > 64) return {};
  std::string out;
  for (char c : t) {
    if (!is_hex_digit(c)) return {};
    out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string clean_device_name(std::string_view name) {
  // Control characters count towards the 64 that are kept.
  auto kept = text::drop_controls(text::take_chars(name, max_device_name_chars));
  auto cut = text::trim(kept);
  // Since the cut comes first, 64 control characters followed by "TV" end up here too.
  if (cut.empty()) return "Unnamed device";
  return std::string(cut);
}

// With a device id the key stays the same when the device pairs again. Without one, pairing again
// makes a new record with a new token hash, and so a new key.
std::string device_key(const Device& d) { return d.device_id.empty() ? d.token_hash : d.device_id; }

void prune_expired_pairings(std::vector<PendingPairing>& pending, MonotonicTime now) {
  std::erase_if(pending, [&](const PendingPairing& p) { return age_seconds(p.created, now) >= pairing_life.count(); });
}

std::expected<PendingPairing, HostError> begin_pairing(Registry& r, MonotonicTime now, std::string_view name,
                                                       std::string_view id, std::string_view client_nonce,
                                                       std::string_view source) {
  // Comes before anything else, so a paused address neither replaces a request nor takes up a
  // place.
  if (auto frees_at = pairing_paused(r, source, now)) {
    // One warning per address and pause; a guesser asking on and on does not fill the log.
    WrongProofs& entry = *wrong_proofs_of(r, source);
    std::string line = "refused a pairing request: too many wrong PINs were tried";
    if (!source.empty()) line += fmt::format(" from {}", source);
    if (!entry.warned_until || now >= *entry.warned_until) {
      entry.warned_until = *frees_at;
      logger(server_target)->warn("{}", line);
    } else {
      logger(server_target)->debug("{}", line);
    }
    // Rounded up, so that the wait told is never too short: 90.2 seconds left become 91.
    auto left = std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(*frees_at - now).count(), 1);
    return std::unexpected(HostError::pairing_refused(
        fmt::format("too many wrong PINs were tried on this host; try again in {}", lock_wait_text(left))));
  }
  prune_expired_pairings(r.pending, now);
  auto device_name = clean_device_name(name);
  auto device_id = normalise_device_id(id);
  // Only the same device asking again from where it asked before replaces its request.
  if (!device_id.empty())
    std::erase_if(r.pending, [&](const PendingPairing& p) { return p.device_id == device_id && p.source == source; });
  else
    std::erase_if(r.pending, [&](const PendingPairing& p) { return p.device_name == device_name && p.source == source; });
  // Counted after the replacement above, so a device that asks again does not need a second place.
  // Requests without a known address share the empty source, which is why only the total limits
  // them.
  auto from_here = std::ranges::count_if(r.pending, [&](const PendingPairing& p) { return p.source == source; });
  if (r.pending.size() >= max_pending_pairings ||
      (!source.empty() && static_cast<std::size_t>(from_here) >= pending_pairings_per_address))
    return std::unexpected(HostError::pairing_refused("too many devices are trying to pair at once"));

  PendingPairing p;
  // Whether a PIN is needed is fixed per request: without one `pin` stays unset, and proof_holds
  // and settle_pairing then ask for no proof.
  if (r.require_pin) {
    auto pin = net::new_pin();
    if (!pin) return std::unexpected(HostError::pairing_refused(fmt::format("could not generate a PIN: {}", pin.error())));
    p.pin = std::move(*pin);
  }
  auto server_nonce = net::new_nonce();
  if (!server_nonce) return std::unexpected(HostError::pairing_refused(fmt::format("no randomness: {}", server_nonce.error())));
  auto request_id = net::new_nonce();
  if (!request_id) return std::unexpected(HostError::pairing_refused(fmt::format("no randomness: {}", request_id.error())));
  p.id = std::move(*request_id);
  p.device_name = std::move(device_name);
  p.device_id = std::move(device_id);
  // The proof is checked against this shortened text, so of a longer nonce only the first
  // characters count.
  p.client_nonce = std::string(text::take_chars(client_nonce, kept_client_nonce_chars));
  p.server_nonce = std::move(*server_nonce);
  p.created = now;
  p.wrong_pins = 0;
  p.source = std::string(source);
  // Added only now that each random value has been drawn, so a failure above leaves no half-filled
  // request behind. The caller gets a copy of its own.
  r.pending.push_back(p);
  return p;
}

// Gives a copy, which stays usable after the registry's lock is let go and the list has changed.
std::optional<PendingPairing> pending_request(Registry& r, MonotonicTime now, std::string_view request_id) {
  prune_expired_pairings(r.pending, now);
  if (auto* req = find_request(r, request_id)) return *req;
  return std::nullopt;
}

// Works on the request alone and needs no lock. A request with a PIN but no proof fails without
// the costly check being run.
bool proof_holds(const PendingPairing& request, std::string_view host_id, const std::optional<std::string>& proof,
                 int iterations) {
  return !request.pin || (proof && net::verify_pin_proof(*request.pin, host_id, request.client_nonce,
                                                         request.server_nonce, *proof, iterations));
}

std::expected<std::string, HostError> settle_pairing(Registry& r, MonotonicTime now, std::int64_t unix_now,
                                                     std::string_view request_id, bool proof_ok) {
  prune_expired_pairings(r.pending, now);
  // Looked up afresh, because the request may have expired, been denied or been settled while its
  // proof was being checked.
  auto* req = find_request(r, request_id);
  if (!req) return std::unexpected(HostError::pairing_refused("that pairing request has expired. Try connecting again."));
  if (req->pin && !proof_ok) {
    ++req->wrong_pins;
    // Must come before the removal below, which would leave `req->source` dangling.
    record_wrong_proof(r, req->source, now);
    // With an allowance of 3, three wrong proofs leave the request open and the fourth removes it.
    // The count for the address goes on in either case.
    if (req->wrong_pins > wrong_pins_allowed) {
      remove_request(r, request_id);
      return std::unexpected(HostError::pairing_refused("too many wrong PINs. Try connecting again for a new one."));
    }
    return std::unexpected(HostError::pairing_refused("that PIN is not right"));
  }

  // Drawn before the request is removed, so that if it fails the request stays and can be settled
  // again.
  auto token = net::new_nonce();
  if (!token) return std::unexpected(HostError::pairing_refused(fmt::format("could not issue a token: {}", token.error())));

  PendingPairing accepted = *req;
  remove_request(r, request_id);
  auto hash = hash_token(*token);
  // Devices without an id must not be matched, or each would take over the record of another that
  // has none.
  auto same = accepted.device_id.empty()
                  ? r.devices.end()
                  : std::find_if(r.devices.begin(), r.devices.end(),
                                 [&](const Device& d) { return d.device_id == accepted.device_id; });
  if (same != r.devices.end()) {
    // Replacing the hash ends the device's earlier token. Its write permission is left as it was,
    // and so is a name given by the host.
    same->token_hash = hash;
    same->paired_at = unix_now;
    same->last_seen = unix_now;
    if (!same->named_by_host) same->name = accepted.device_name;
  } else {
    Device d;
    d.token_hash = hash;
    d.name = accepted.device_name;
    d.paired_at = unix_now;
    d.last_seen = unix_now;
    d.writable = true;
    d.device_id = accepted.device_id;
    d.named_by_host = false;
    r.devices.push_back(std::move(d));
  }
  // The token itself leaves here once; the registry can only recognise it by its hash.
  return *token;
}

std::optional<Device> authenticate_device(std::vector<Device>& devices, std::string_view token, std::int64_t unix_now) {
  auto hash = hash_token(token);
  for (auto& d : devices) {
    if (net::constant_time_eq(hash, d.token_hash)) {
      // Changes the record in memory only; authenticate decides whether the new time is worth a
      // save.
      d.last_seen = unix_now;
      return d;
    }
  }
  return std::nullopt;
}

std::optional<Device> find_device(const std::vector<Device>& devices, std::string_view token_hash) {
  for (const auto& d : devices)
    if (d.token_hash == token_hash) return d;
  return std::nullopt;
}

bool refresh_device_identity(std::vector<Device>& devices, std::string_view token_hash, std::string_view id,
                             std::string_view name) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.token_hash == token_hash; });
  if (it == devices.end()) return false;
  bool changed = false;
  // A missing or malformed id leaves the stored one alone.
  if (auto normal = normalise_device_id(id); !normal.empty() && normal != it->device_id) {
    it->device_id = std::move(normal);
    changed = true;
  }
  // Blank names are sorted out first, because clean_device_name would turn them into "Unnamed
  // device" and overwrite a good name.
  if (auto trimmed = text::trim(name); !trimmed.empty() && !it->named_by_host) {
    if (auto cleaned = clean_device_name(trimmed); cleaned != it->name) {
      it->name = std::move(cleaned);
      changed = true;
    }
  }
  return changed;
}

std::size_t prune_devices(std::vector<Device>& devices, std::int64_t unix_now) {
  auto before = devices.size();
  std::erase_if(devices, [&](const Device& d) {
    // Devices with an id stay however long they are away. Should the clock have gone back, the
    // difference is negative and the device stays as well.
    return d.device_id.empty() && unix_now - d.last_seen >= unseen_device_life;
  });
  return before - devices.size();
}

std::expected<PendingPairing, HostError> pair_begin(HostState& state, std::string_view name, std::string_view id,
                                                    std::string_view client_nonce, std::string_view source) {
  auto registry = state.devices.registry.lock();
  return begin_pairing(*registry, state.monotonic_now(), name, id, client_nonce, source);
}

std::expected<std::string, HostError> pair_device(HostState& state, std::string_view request_id,
                                                  const std::optional<std::string>& proof) {
  // The proof check is a full PBKDF2 run: it happens between the two holds of the lock.
  std::optional<PendingPairing> request = pending_request(*state.devices.registry.lock(), state.monotonic_now(), request_id);
  if (!request) return std::unexpected(HostError::pairing_refused("that pairing request has expired. Try connecting again."));
  // The list may have changed since the copy was taken, so settling finds the request again by its
  // id and takes only the outcome of the check from here.
  return settle_and_save(state, request_id,
                         proof_holds(*request, state.identity.fingerprint, proof, state.devices.pin_proof_iterations));
}

std::optional<PendingPairing> pending_request(HostState& state, std::string_view request_id) {
  return pending_request(*state.devices.registry.lock(), state.monotonic_now(), request_id);
}

std::expected<std::string, HostError> settle_and_save(HostState& state, std::string_view request_id, bool proof_ok) {
  std::expected<std::string, HostError> token;
  {
    auto registry = state.devices.registry.lock();
    // The clock is read with the lock held, so wrong proofs are appended in the order of their
    // times, as forgetting them from the front requires.
    token = settle_pairing(*registry, state.monotonic_now(), state.unix_now(), request_id, proof_ok);
  }
  // A refusal leaves the device list as it was, so there is nothing to save.
  if (!token) return token;
  if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  return token;
}

std::optional<Device> authenticate(HostState& state, std::string_view token) {
  std::optional<Device> device;
  {
    auto registry = state.devices.registry.lock();
    device = authenticate_device(registry->devices, token, state.unix_now());
  }
  // `device` is a copy, so the registry is free while the settings are read and saved. A failed
  // save is only logged: the device is authenticated all the same.
  if (device && usage_save_due(state, device->token_hash, device->last_seen)) {
    if (auto saved = save_config(state); !saved)
      logger(server_target)->warn("could not save when {} was last seen: {}", device->name, saved.error());
  }
  return device;
}

std::expected<bool, HostError> refresh_identity(HostState& state, std::string_view token_hash, std::string_view id,
                                                std::string_view name) {
  bool changed;
  {
    auto registry = state.devices.registry.lock();
    changed = refresh_device_identity(registry->devices, token_hash, id, name);
  }
  // Reports that bring nothing new cost no write of the settings.
  if (changed) {
    if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  }
  return changed;
}

std::vector<Device> devices(HostState& state) { return state.devices.registry.lock()->devices; }

TrafficMap traffic_snapshot(HostState& state) { return state.traffic.read(); }

std::expected<bool, HostError> rename_device(HostState& state, std::string_view token_hash, std::string_view name) {
  bool found = false;
  {
    auto registry = state.devices.registry.lock();
    for (auto& d : registry->devices) {
      if (d.token_hash == token_hash) {
        d.name = clean_device_name(name);
        // From now on neither a later pairing nor refresh_device_identity replaces the name with
        // the one the device reports.
        d.named_by_host = true;
        found = true;
        break;
      }
    }
  }
  if (found) {
    if (auto saved = save_config(state); !saved) return std::unexpected(saved.error());
  }
  return found;
}

std::expected<bool, HostError> set_device_writable(HostState& state, std::string_view token_hash, bool writable) {
  bool found = false;
  {
    auto registry = state.devices.registry.lock();
    for (auto& d : registry->devices) {
      if (d.token_hash == token_hash) {
        d.writable = writable;
        found = true;
        break;
      }
    }
  }
  // An unknown hash is not an error: nothing is saved and no connection is told.
  if (!found) return false;
  // The change is already in force in memory: the device's connections must hear of it even when the
  // save fails, or a read-only device's open feed would go on as before.
  auto saved = save_config(state);
  state.devices.kicks.send(std::string(token_hash));
  if (!saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, HostError> revoke_device(HostState& state, std::string_view token_hash) {
  bool removed = false;
  {
    auto registry = state.devices.registry.lock();
    std::optional<std::string> key;
    for (const auto& d : registry->devices)
      if (d.token_hash == token_hash) {
        // Taken before the record is erased, since the profiles' tokens are found by the device's
        // key and not by its token hash.
        key = device_key(d);
        break;
      }
    auto before = registry->devices.size();
    std::erase_if(registry->devices, [&](const Device& d) { return d.token_hash == token_hash; });
    removed = registry->devices.size() < before;
    if (removed && key) {
      // Taken while the registry is still locked. Code that needs both locks must take them in
      // this order, or two threads could wait for each other.
      auto profiles = state.profiles.accounts.lock();
      remove_tokens_of_device(*profiles, *key);
    }
  }
  if (!removed) return false;
  state.traffic.forget(token_hash);
  // As for the write permission: the revoked device is gone from memory, so its feeds end now, and
  // the save's error is answered afterwards.
  auto saved = save_config(state);
  state.devices.kicks.send(std::string(token_hash));
  if (!saved) return std::unexpected(saved.error());
  return true;
}

bool deny_pairing(HostState& state, std::string_view request_id) {
  auto registry = state.devices.registry.lock();
  auto before = registry->pending.size();
  // The size before and after tells whether the request was still there.
  remove_request(*registry, request_id);
  return registry->pending.size() < before;
}

std::vector<PendingPairing> pending_pairings(HostState& state) {
  auto registry = state.devices.registry.lock();
  auto now = state.monotonic_now();
  std::vector<PendingPairing> out;
  for (const auto& p : registry->pending)
    if (age_seconds(p.created, now) < pairing_life.count()) out.push_back(p);
  return out;
}

std::int64_t seconds_left(const PendingPairing& p, MonotonicTime now) {
  // A creation time that is not yet past counts as no time elapsed, so the result never exceeds
  // the full life.
  auto elapsed = now > p.created ? now - p.created : MonotonicTime::duration::zero();
  // Rounded down: 10.4 seconds into a life of 60 gives 49, and a request in its last second shows
  // 0 while it can still be settled.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(pairing_life - elapsed).count();
  return elapsed >= pairing_life ? 0 : left;
}

std::expected<void, HostError> set_require_pin(HostState& state, bool value) {
  {
    auto registry = state.devices.registry.lock();
    registry->require_pin = value;
    // Waiting requests were made with or without a PIN under the earlier setting, so they are
    // dropped and those devices have to ask again. Wrong proofs already counted remain.
    registry->pending.clear();
  }
  // The setting is held twice: begin_pairing reads the registry's value, beacon_info the one in
  // the settings. Both have to change together, one lock after the other.
  state.config.lock()->require_pin = value;
  return save_config(state);
}

BeaconInfo beacon_info(HostState& state) {
  // One hold of the lock covers all the fields, so they belong to the same state of the settings.
  // Of the vault's path only its presence is told.
  auto config = state.config.lock();
  return {state.identity.fingerprint, config->host_name, config->vault_name, config->port, config->require_pin,
          config->vault_path.has_value()};
}

}  // namespace pellix::host
