// The kinds that establish who is on a connection: the greeting, pairing, sign-in with a device
// token and unpairing, and the household profiles. The registry and profile rules are the host
// core's; these handlers pass them what the device sent and keep the outcome in the session.
//
// Operations that hash (profile PINs) or save "host.json" run as jobs on the blocking pool, so no
// worker thread of the runtime waits on them; PIN proofs are checked on threads of their own.

#include <asio/thread_pool.hpp>

#include <atomic>

#include "pellix/host/core/registry.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/text.h"
#include "pellix/host/server/connection.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/host/server/replies.h"

namespace pellix::host {

namespace {

// The device's own value, else what its Hello said, as kept.
std::string own_or_hello(std::string_view own, const std::optional<HelloRequest>& hello,
                         std::string HelloRequest::*member) {
  auto trimmed = text::trim(own);
  if (!trimmed.empty() || !hello) return std::string(trimmed);
  return (*hello).*member;
}

// Proof checks, a full PBKDF2 run each, have threads of their own: guesses from the network cannot
// slow the file requests of paired devices, and at most proof_checks_at_once wait or run.
struct ProofChecks {
  asio::thread_pool pool{proof_check_threads};
  std::atomic<std::size_t> taken{0};
};

ProofChecks& proof_checks() {
  // Never destroyed: a check may still be finishing while the process ends.
  static auto* checks = new ProofChecks;
  return *checks;
}

// Whether the proof holds; none when the queue of checks is full.
asio::awaitable<std::optional<bool>> check_proof(const PendingPairing& request, const std::string& host_id,
                                                 const std::optional<std::string>& proof, int iterations) {
  auto& checks = proof_checks();
  if (checks.taken.fetch_add(1) >= proof_checks_at_once) {
    checks.taken.fetch_sub(1);
    co_return std::nullopt;
  }
  struct Give {
    ProofChecks& checks;
    ~Give() { checks.taken.fetch_sub(1); }
  } give{checks};
  auto check = [&request, &host_id, &proof, iterations] { return proof_holds(request, host_id, proof, iterations); };
  co_return co_await run_blocking(checks.pool, check);
}

}  // namespace

asio::awaitable<Handled> handle_hello(Request& r) {
  auto request = parse_request_body<HelloRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto trimmed = text::trim(request->device_name);
  r.session.hello_sign_in_name = trimmed.empty() ? std::string() : clean_device_name(trimmed);
  request->device_name = clean_device_name(request->device_name);
  request->device_id = normalise_device_id(request->device_id);
  r.session.hello = std::move(*request);
  HelloReply reply;
  reply.vault = vault_name(*r.host);
  reply.host_id = r.host->identity.fingerprint;
  reply.host_name = host_name(*r.host);
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_pair_begin(Request& r) {
  auto request = parse_request_body<PairBeginRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto name = own_or_hello(request->device_name, r.session.hello, &HelloRequest::device_name);
  auto id = own_or_hello(request->device_id, r.session.hello, &HelloRequest::device_id);
  auto pending = pair_begin(*r.host, name, id, request->client_nonce, r.session.peer_address);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  PairBeginReply reply{pending->server_nonce, pending->id, pending->pin.has_value()};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_pair_finish(Request& r) {
  auto request = parse_request_body<PairFinishRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  HostRef host = r.host;
  // The proof is checked outside "registry lock" and the pairing saved before the token is handed out.
  auto pending = pending_request(*host, request->request);
  if (!pending)
    co_return std::unexpected(HostError::pairing_refused("that pairing request has expired. Try connecting again."));
  bool proof_ok = !pending->pin;
  if (pending->pin && request->proof) {
    const std::string host_id = host->identity.fingerprint;
    auto checked = co_await check_proof(*pending, host_id, request->proof, host->devices.pin_proof_iterations);
    // A full queue is no wrong PIN: the device may send the same proof again.
    if (!checked) co_return std::unexpected(HostError::pairing_refused("that PIN is not right"));
    proof_ok = *checked;
  }
  auto pair = [host, id = request->request, proof_ok] { return settle_and_save(*host, id, proof_ok); };
  auto token = co_await run_job(*host, std::move(pair));
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) co_return std::unexpected(std::move(token->error()));
  r.session.device = authenticate(*host, **token);
  if (r.session.device && r.session.signed_in) r.session.signed_in();
  PairFinishReply reply{**token, vault_name(*host)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_auth(Request& r) {
  auto request = parse_request_body<AuthRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  HostRef host = r.host;
  auto sign_in = [host, token = std::move(request->token),
                  hello = r.session.hello,
                  hello_name = r.session.hello_sign_in_name]() -> std::expected<std::optional<Device>, HostError> {
    auto device = authenticate(*host, token);
    if (!device) return std::nullopt;
    if (hello) {
      auto refreshed = refresh_identity(*host, device->token_hash, hello->device_id, hello_name);
      if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    }
    auto registry = host->devices.registry.lock();
    return find_device(registry->devices, device->token_hash);
  };
  auto found = co_await run_job(*host, std::move(sign_in));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(std::move(found->error()));
  if (!**found) co_return std::unexpected(HostError::unauthenticated());
  r.session.device = std::move(**found);
  if (r.session.signed_in) r.session.signed_in();
  AuthReply reply{vault_name(*host), r.session.device->name, r.session.device->writable};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_unpair(Request& r) {
  auto device = std::exchange(r.session.device, std::nullopt);
  if (!device) co_return std::unexpected(HostError::unauthenticated());
  HostRef host = r.host;
  auto revoke = [host, key = device->token_hash] { return revoke_device(*host, key); };
  auto revoked = co_await run_job(*host, std::move(revoke));
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  if (!*revoked) co_return std::unexpected(std::move(revoked->error()));
  co_return co_await send_empty_reply(r.stream);
}

asio::awaitable<Handled> handle_profiles(Request& r) {
  ProfilesReply reply{list_profiles(*r.host)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_profile_sign_in(Request& r) {
  auto device_key = profile_device_key(r.session);
  if (!device_key) co_return std::unexpected(HostError::unauthenticated());
  HostRef host = r.host;
  std::expected<std::expected<SignedIn, HostError>, HostError> signed_in = std::unexpected(HostError::unauthenticated());
  if (r.kind == Opcode::ProfileCreate) {
    auto request = parse_request_body<ProfileCreateRequest>(r.body);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto create = [host, req = std::move(*request), key = *device_key] {
      return create_profile_and_save(*host, req.name, req.pin, req.color, req.remember, key);
    };
    signed_in = co_await run_job(*host, std::move(create));
  } else {
    auto request = parse_request_body<ProfileSignInRequest>(r.body);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto sign_in = [host, req = std::move(*request), key = *device_key] {
      return sign_in_profile_and_save(*host, req.id, req.pin, req.remember, key);
    };
    signed_in = co_await run_job(*host, std::move(sign_in));
  }
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  if (!*signed_in) co_return std::unexpected(std::move(signed_in->error()));
  auto& done = **signed_in;
  r.session.profile = ProfileSession{done.profile.id, hash_token(done.token)};
  SignInReply reply{std::move(done.profile), std::move(done.token)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_profile_use(Request& r) {
  auto request = parse_request_body_or_default<ProfileUseRequest>(r.body);
  if (!request.token) {
    r.session.profile.reset();
    ProfileUseReply none;
    co_return co_await send_reply(r.stream, none);
  }
  auto view = use_profile(*r.host, *request.token);
  if (!view) co_return std::unexpected(HostError::signed_out());
  r.session.profile = ProfileSession{view->id, hash_token(*request.token)};
  ProfileUseReply reply{std::move(*view)};
  co_return co_await send_reply(r.stream, reply);
}

asio::awaitable<Handled> handle_profile_sign_out(Request& r) {
  auto request = parse_request_body<ProfileSignOutRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  HostRef host = r.host;
  auto sign_out = [host, token = std::move(request->token)] { return sign_out_profile_and_save(*host, token); };
  auto removed = co_await run_job(*host, std::move(sign_out));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (!*removed) co_return std::unexpected(std::move(removed->error()));
  r.session.profile.reset();
  co_return co_await send_empty_reply(r.stream);
}

}  // namespace pellix::host
