// The device request service end to end: real TLS on loopback, the real host state in a temporary
// configuration folder, and a device that speaks the protocol.

#include <gtest/gtest.h>

#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "pellix/host/core/profiles.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/server/replies.h"
#include "pellix/net/framing.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using pellix::json::read;

namespace {

constexpr const char* hello_body = R"({"protocol":3,"device_name":"Phone"})";

const std::string unsupported = "this host does not do that yet; update Pellix Host";

// The reply is spelled out by hand, so the tests that compare against it fix the order of the
// fields and the exact text as well as the values. Only the host id is filled in, because it
// belongs to the host under test.
std::string hello_reply(SharingHost& s) {
  return R"({"protocol":3,"vault":"Vault","host_id":")" + s.host_id() + R"(","pairing_open":true,"host_name":"Test Host"})";
}

}  // namespace

TEST(Connection, HelloIsAnsweredWithTheHostIdOfTheCertificate) {
  SharingHost s;
  DeviceClient phone(s.port);
  EXPECT_EQ(phone.peer_fingerprint(), s.host_id());
  // Hello may be repeated on one connection, and the second reply must be the same as the first.
  for (int i = 0; i < 2; ++i) {
    auto reply = phone.call(Opcode::Hello, hello_body);
    ASSERT_TRUE(reply.ok()) << reply.body;
    EXPECT_EQ(reply.body, hello_reply(s));
  }
  // A body that does not read is refused, and the connection goes on.
  auto refused = phone.call(Opcode::Hello, "hello");
  EXPECT_EQ(refused.code(), "bad_request");
  EXPECT_TRUE(refused.message().starts_with("request did not parse: ")) << refused.message();
  // Ping does not read its body, so text that is not JSON is no error here.
  auto ping = phone.call(Opcode::Ping, "any body at all");
  EXPECT_TRUE(ping.ok());
  EXPECT_EQ(ping.body, "");
}

TEST(Connection, KindsOutsideTheProtocolAreUnsupportedAndTheConnectionGoesOn) {
  SharingHost s;
  DeviceClient phone(s.port);
  // The device kinds that the Dispatch test walks through end at 33, so 34 is the first kind past
  // them, and 255 is the largest that fits the byte. A new kind 34 would need changes here, in the
  // pipelining test and in the Dispatch loop.
  for (int kind : {0, 34, 255}) {
    expect_error(phone.call(static_cast<std::uint8_t>(kind), "{\"path\":\"\"}"), "unsupported", unsupported);
    EXPECT_TRUE(phone.call(Opcode::Ping).ok());
  }
}

TEST(Connection, KindsAboveFiveNeedADevice) {
  SharingHost s;
  DeviceClient phone(s.port);
  for (auto kind : {Opcode::List, Opcode::Unpair, Opcode::Profiles, Opcode::Convert})
    expect_error(phone.call(kind, "{}"), "unauthenticated", "present a device token first");
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());
  EXPECT_TRUE(phone.call(Opcode::Hello, hello_body).ok());
}

TEST(Connection, PipelinedRequestsAreAnsweredInOrder) {
  SharingHost s;
  DeviceClient phone(s.port);
  // All six requests go out before the first reply is read. The replies are matched by position
  // alone, so each receive below belongs to the send in the same place. Refusals sit between
  // successes so that a reply that is dropped or overtakes another shows up as a mismatch.
  phone.send(Opcode::Ping);
  phone.send(Opcode::Hello, hello_body);
  phone.send(Opcode::Hello, "[");
  phone.send(34);
  phone.send(Opcode::Profiles);
  phone.send(Opcode::Ping);
  EXPECT_TRUE(phone.receive().ok());
  EXPECT_EQ(phone.receive().body, hello_reply(s));
  EXPECT_EQ(phone.receive().code(), "bad_request");
  EXPECT_EQ(phone.receive().code(), "unsupported");
  EXPECT_EQ(phone.receive().code(), "unauthenticated");
  EXPECT_TRUE(phone.receive().ok());
}

TEST(Connection, AnOversizedHeaderClosesTheConnectionWithoutAReply) {
  SharingHost s;
  DeviceClient phone(s.port);
  // The first byte is the kind and the next four are the body length, lowest byte first: 0x01 +
  // 0x04 * 16,777,216 = 67,108,865, one more than 64 MiB. No body follows, so the host has to
  // decide from the header alone. The bytes are given as a list because a plain string literal
  // would end at the first zero.
  std::string header = {1, 0x01, 0x00, 0x00, 0x04};  // 67,108,865 bytes
  phone.send_raw(header);
  EXPECT_TRUE(phone.closed_by_host());
}

TEST(Connection, TheLargestBodyIsRead) {
  SharingHost s;
  DeviceClient phone(s.port);
  // This length follows the constant in framing.h, while the oversized header above is written out
  // by hand. If the limit changes, that header has to be changed with it.
  phone.send(Opcode::Ping, std::string(pellix::net::max_request_body_bytes, 'x'));
  EXPECT_TRUE(phone.receive().ok());
}

TEST(Connection, APeerThatNeverCompletesTheHandshakeIsDroppedAtTheTimeOut) {
  ConnectionOptions quick;
  // The short limit holds for every connection to this host, so the phones below are subject to it
  // too.
  quick.handshake_timeout = std::chrono::milliseconds(200);
  SharingHost s(fresh_config(), quick);
  // A bare TCP socket that connects and sends nothing, so the TLS handshake on it cannot finish.
  // It has to stay open to the end of the test, where its close and its port are checked.
  asio::io_context ctx;
  asio::ip::tcp::socket silent(ctx);
  silent.connect({asio::ip::make_address("127.0.0.1"), s.port});
  // A device that does finish its handshake meanwhile is served. On a busy machine a device's own
  // handshake may outlast the limit too; then the host must have dropped it for that, and another tries.
  bool served = false;
  for (int round = 0; round < 20 && !served; ++round) {
    const auto from = "127.0.0." + std::to_string(2 + round);
    // A connection dropped by the host can surface as an exception. It is swallowed here because
    // the check below decides whether the time-out was the cause; any other reason for not being
    // served fails the test.
    try {
      DeviceClient phone(s.port, asio::ip::make_address(from));
      served = phone.call(Opcode::Ping).ok();
    } catch (const std::exception&) {
    }
    if (!served) {
      EXPECT_TRUE(eventually([&] {
        for (const auto& l : log_lines())
          if (l.level == "debug" && l.text.starts_with("tls handshake with " + from + ":") &&
              l.text.ends_with(" failed: it did not finish in time"))
            return true;
        return false;
      })) << "a device that was not served was not dropped at the time-out";
    }
  }
  EXPECT_TRUE(served);
  char byte;
  std::error_code ec;
  // Blocks until the host closes the connection. End of file means that it closed in an orderly
  // way and sent no byte first; a byte would leave the error code clear.
  asio::read(silent, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The port picks out the silent socket among the connections in the log. The count is taken at
  // once, without waiting, so the host must write its line before it closes the socket, and must
  // write it only once.
  EXPECT_EQ(count_lines("debug", "tls handshake with 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                                     " failed: it did not finish in time"),
            1u);
}

TEST(Pairing, WithoutAPinTheTokenAuthenticatesAtOnce) {
  SharingHost s(config_without_pin());
  DeviceClient phone(s.port);
  PairBeginRequest begin{random_nonce(), "Phone", ""};
  auto began = phone.call(Opcode::PairBegin, pellix::json::write(begin));
  ASSERT_TRUE(began.ok()) << began.body;
  auto reply = read<PairBeginReply>(began.body);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->requires_pin);
  EXPECT_EQ(reply->server_nonce.size(), 64u);
  // The finish carries no proof, which is enough because the begin reply said that no PIN is
  // required.
  auto finished = phone.call(Opcode::PairFinish, R"({"request":")" + reply->request + R"("})");
  ASSERT_TRUE(finished.ok()) << finished.body;
  auto token = read<PairFinishReply>(finished.body);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token.size(), 64u);
  EXPECT_EQ(finished.body, R"({"token":")" + token->token + R"(","vault":"Vault"})");
  // No Auth needed on this connection.
  EXPECT_EQ(phone.call(Opcode::Profiles).body, R"({"profiles":[]})");
  // The pairing is saved.
  EXPECT_NE(read_file(s.host.config_path()).find(hash_token(token->token)), std::string::npos);

  // A second connection shows that the token itself is good, and not just the connection that
  // paired.
  DeviceClient again(s.port);
  auto authed = again.auth(token->token);
  EXPECT_EQ(authed.body, R"({"vault":"Vault","device_name":"Phone","writable":true})");
}

TEST(Pairing, WithAPinTheProofMustMatch) {
  SharingHost s;
  DeviceClient phone(s.port);
  // The function is called with the id of the pairing request and returns the PIN the host holds
  // for it, in place of a person reading it off the host.
  auto finished = phone.pair(s.host_id(), [&](const std::string& request) { return s.pin_of(request); });
  ASSERT_TRUE(finished.ok()) << finished.body;
  EXPECT_EQ(phone.call(Opcode::Profiles).body, R"({"profiles":[]})");

  // Wrong proofs, up to the removal of the request.
  DeviceClient guesser(s.port);
  auto began = read<PairBeginReply>(guesser.call(Opcode::PairBegin, R"({"client_nonce":")" + random_nonce() +
                                                                        R"(","device_name":"Tablet"})")
                                        .body);
  ASSERT_TRUE(began);
  EXPECT_TRUE(began->requires_pin);
  // Makes one attempt on the same pairing request each time, so the attempts below add up against
  // that request.
  auto wrong = [&](std::optional<std::string> proof) {
    PairFinishRequest finish{began->request, std::move(proof), ""};
    return guesser.call(Opcode::PairFinish, pellix::json::write(finish));
  };
  // A missing proof counts as a wrong one. With the three that follow it makes four attempts that
  // are told the PIN is not right; the fifth uses up the request, and the sixth finds it gone.
  expect_error(wrong(std::nullopt), "pairing_refused", "that PIN is not right");
  for (int i = 0; i < 3; ++i) expect_error(wrong(std::string(64, 'a')), "pairing_refused", "that PIN is not right");
  expect_error(wrong(std::string(64, 'a')), "pairing_refused", "too many wrong PINs. Try connecting again for a new one.");
  expect_error(wrong(std::string(64, 'a')), "pairing_refused", "that pairing request has expired. Try connecting again.");
  expect_error(guesser.call(Opcode::Profiles), "unauthenticated", "present a device token first");
}

// Test hosts lower the proof's rounds. A host started with what the program passes checks the count
// devices use: a device that proves with fewer rounds has the wrong PIN there, one with that count pairs.
TEST(Pairing, AHostStartedAsTheProgramStartsItChecksTheRoundsDevicesUse) {
  // The last argument is read from default options, so the test follows whatever default the host
  // has instead of repeating a number. The device's count comes from a separate constant, and the
  // two must agree for the second pairing below to succeed.
  SharingHost s(fresh_config(), {}, ConverterSetup{}, {}, HostOptions{}.pin_proof_iterations_for_test);
  auto pin = [&](const std::string& request) { return s.pin_of(request); };
  DeviceClient lowered(s.port);
  // The PIN is the right one here; only the number of rounds differs, and the host cannot tell
  // that from a wrong PIN.
  expect_error(lowered.pair(s.host_id(), pin, "Tablet", "", test_pin_proof_iterations), "pairing_refused",
               "that PIN is not right");
  DeviceClient phone(s.port);
  auto finished = phone.pair(s.host_id(), pin, "Phone", "", devices_pin_proof_iterations);
  ASSERT_TRUE(finished.ok()) << finished.body;
  EXPECT_EQ(phone.call(Opcode::Profiles).body, R"({"profiles":[]})");
}

TEST(Pairing, WrongPinsFromOneAddressShutPairingForThatAddressOnly) {
  SharingHost s;
  DeviceClient guesser(s.port, asio::ip::make_address("127.0.0.2"));
  auto begin = [](DeviceClient& device) {
    return device.call(Opcode::PairBegin, R"({"client_nonce":")" + random_nonce() + R"(","device_name":"Tablet"})");
  };
  // The outer loop has no step of its own, since the inner one advances the count. One request
  // bears only five wrong proofs, so a new one is begun after every five: a budget of 12 would
  // take three requests, with 5, 5 and 2 proofs.
  for (std::size_t wrong = 0; wrong < wrong_proof_budget;) {
    auto began = read<PairBeginReply>(begin(guesser).body);
    ASSERT_TRUE(began) << wrong;
    for (int i = 0; i < 5 && wrong < wrong_proof_budget; ++i, ++wrong) {
      PairFinishRequest finish{began->request, std::nullopt, ""};
      // Only the failure is checked, because the message changes on the proof that uses up the
      // request.
      EXPECT_FALSE(guesser.call(Opcode::PairFinish, pellix::json::write(finish)).ok());
    }
  }
  expect_error(begin(guesser), "pairing_refused", "too many wrong PINs were tried on this host; try again in 10 minutes");
  // A fresh connection from the same address is refused as well, so the block belongs to the
  // address and not to the connection.
  DeviceClient again(s.port, asio::ip::make_address("127.0.0.2"));
  expect_error(begin(again), "pairing_refused", "too many wrong PINs were tried on this host; try again in 10 minutes");

  // This device connects from another address than the guesser, and pairs while the guesser is
  // still shut out.
  DeviceClient phone(s.port);
  auto finished = phone.pair(s.host_id(), [&](const std::string& request) { return s.pin_of(request); });
  EXPECT_TRUE(finished.ok()) << finished.body;
}

TEST(Pairing, ARequestExpiresAfterThreeMinutes) {
  SharingHost s;
  DeviceClient phone(s.port);
  auto finished = phone.pair(s.host_id(), [&](const std::string& request) {
    auto pin = s.pin_of(request);
    // The function runs between the begin and the finish, which is where the time has to pass. The
    // PIN is read first, while the request is still pending. 181 seconds is one more than the
    // three minutes allowed, and the test clock makes the wait unnecessary.
    s.host.clock.advance(std::chrono::seconds(181));
    return pin;
  });
  expect_error(finished, "pairing_refused", "that pairing request has expired. Try connecting again.");
}

TEST(Pairing, PairBeginFallsBackOnTheHelloForNameAndId) {
  SharingHost s(config_without_pin());
  DeviceClient phone(s.port);
  ASSERT_TRUE(phone.call(Opcode::Hello, R"({"protocol":3,"device_name":"Kitchen tablet","device_id":"00112233AABBCCDD"})").ok());
  // A name of spaces alone counts as no name, and the id is left out altogether, so both must come
  // from the Hello sent earlier on this connection.
  auto began = phone.call(Opcode::PairBegin, R"({"client_nonce":")" + random_nonce() + R"(","device_name":"   "})");
  ASSERT_TRUE(began.ok()) << began.body;
  // Even without a PIN the request stays pending until it is finished, which lets the test look at
  // what the host recorded. The id was sent in capitals and is kept in lower case.
  auto pending = pending_pairings(s.state());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].device_name, "Kitchen tablet");
  EXPECT_EQ(pending[0].device_id, "00112233aabbccdd");
}

TEST(Auth, AnUnknownTokenLeavesTheEarlierDeviceInPlace) {
  SharingHost s(config_without_pin());
  DeviceClient phone(s.port);
  auto token = s.pair(phone);
  // The connection is already authenticated by the pairing, and a failed Auth must not take that
  // away.
  expect_error(phone.auth(std::string(64, '0')), "unauthenticated", "not authenticated");
  EXPECT_TRUE(phone.call(Opcode::Profiles).ok());
}

TEST(Auth, AHelloWithANewIdUpdatesTheStoredDevice) {
  SharingHost s(config_without_pin());
  std::string token;
  {
    DeviceClient phone(s.port);
    token = s.pair(phone, "Phone");
  }
  // Taken before the plain connection so that the file can be compared whole: an Auth with no
  // Hello before it brings nothing new and must leave the configuration as it was.
  auto before = read_file(s.host.config_path());
  DeviceClient plain(s.port);
  ASSERT_TRUE(plain.auth(token).ok());
  EXPECT_EQ(devices(s.state()).at(0).device_id, "");
  EXPECT_EQ(read_file(s.host.config_path()), before);

  DeviceClient greeted(s.port);
  // The Hello has to come before the Auth. On its own it does not say which stored device is
  // meant; the token does, and the name and id are then taken over from the Hello. The Auth reply
  // already shows the new name.
  ASSERT_TRUE(greeted.call(Opcode::Hello, R"({"protocol":3,"device_name":"Ann's phone","device_id":"0123456789abcdef"})").ok());
  auto authed = greeted.auth(token);
  EXPECT_EQ(authed.body, R"({"vault":"Vault","device_name":"Ann's phone","writable":true})");
  EXPECT_EQ(devices(s.state()).at(0).device_id, "0123456789abcdef");
  EXPECT_NE(read_file(s.host.config_path()).find("0123456789abcdef"), std::string::npos);
}

TEST(Auth, AMalformedBodyKeepsTheTokenOutOfTheLog) {
  SharingHost s;
  DeviceClient phone(s.port);
  // Drops earlier lines, so that those searched below come from the requests of this test.
  clear_log();
  // A JSON string where an object is expected. The device gets its own value back in the error, at
  // column 18, which is the 16 characters and their two quotes; the log must hold the same error
  // without the value.
  auto reply = phone.call(Opcode::Auth, R"("0123secret-token")");
  EXPECT_EQ(reply.message(),
            R"(request did not parse: invalid type: string "0123secret-token", expected struct AuthRequest at line 1 column 18)");
  expect_error(phone.call(Opcode::ProfileSignIn, "{}"), "unauthenticated", "present a device token first");
  // The proof is a number where text is expected, so this error too could carry the value into the
  // log.
  auto pin = phone.call(Opcode::PairFinish, R"({"request":"r","proof":4711})");
  EXPECT_EQ(pin.code(), "bad_request");
  bool logged = false;
  for (const auto& l : log_lines()) {
    EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("4711"), std::string::npos) << l.text;
    // Without this the test would also pass if nothing were logged at all. The failure must be
    // recorded, up to the point where the value would stand.
    logged |= l.text.starts_with("Auth failed: request did not parse: invalid type: string");
  }
  EXPECT_TRUE(logged);
}

TEST(Revocation, TakesEffectAtTheNextRequestOfEveryConnection) {
  SharingHost s(config_without_pin());
  DeviceClient phone(s.port);
  auto token = s.pair(phone);
  DeviceClient second(s.port);
  ASSERT_TRUE(second.auth(token).ok());
  EXPECT_TRUE(second.call(Opcode::Profiles).ok());

  // Revokes through the host's state while both connections stay open, so neither device is told.
  // The device is found by the hash of its token.
  ASSERT_TRUE(revoke_device(s.state(), hash_token(token)).value());
  expect_error(phone.call(Opcode::Profiles), "unauthenticated", "present a device token first");
  expect_error(second.call(Opcode::Profiles), "unauthenticated", "present a device token first");
  // The token is dead as well, so the device cannot get back in by authenticating again.
  expect_error(second.auth(token), "unauthenticated", "not authenticated");
}

TEST(Revocation, UnpairTakesTheDeviceOffEveryConnection) {
  SharingHost s(config_without_pin());
  DeviceClient phone(s.port);
  auto token = s.pair(phone);
  DeviceClient second(s.port);
  ASSERT_TRUE(second.auth(token).ok());

  auto unpaired = phone.call(Opcode::Unpair, "ignored");
  EXPECT_TRUE(unpaired.ok());
  EXPECT_EQ(unpaired.body, "");
  EXPECT_TRUE(devices(s.state()).empty());
  expect_error(phone.call(Opcode::Profiles), "unauthenticated", "present a device token first");
  expect_error(second.call(Opcode::Profiles), "unauthenticated", "present a device token first");
}

TEST(Traffic, AConnectionIsCountedFromItsFirstRequestWithADevice) {
  SharingHost s(config_without_pin());
  std::string key;
  {
    DeviceClient phone(s.port);
    key = hash_token(s.pair(phone));
    // Finishing the pairing authenticates the connection but does not count it yet. The Ping that
    // follows is its first request with a device, and that makes the entry.
    EXPECT_FALSE(traffic_snapshot(s.state()).contains(key));
    ASSERT_TRUE(phone.call(Opcode::Ping).ok());
    EXPECT_EQ(traffic_snapshot(s.state()).at(key).connections, 1u);
  }
  // The count goes down once the host has seen the connection end.
  for (int i = 0; i < 500 && traffic_snapshot(s.state()).at(key).connections != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits at most 500 * 10 ms = 5 s. The device's entry must outlast its
  // connections, with a count of zero, since at() throws when the key is missing.
  EXPECT_EQ(traffic_snapshot(s.state()).at(key).connections, 0u);
}

TEST(Profiles, CreateSignInUseAndSignOut) {
  SharingHost s(config_without_pin());
  DeviceClient phone(s.port);
  s.pair(phone);

  auto created = phone.call(Opcode::ProfileCreate, R"({"name":"Ann","pin":"1234","color":3})");
  ASSERT_TRUE(created.ok()) << created.body;
  auto signed_in = read<SignInReply>(created.body);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->profile.name, "Ann");
  EXPECT_EQ(signed_in->profile.color, 3);
  EXPECT_TRUE(signed_in->profile.hasPin);
  EXPECT_EQ(phone.call(Opcode::Profiles).body,
            R"({"profiles":[)" + pellix::json::write(list_profiles(s.state()).at(0)) + "]}");

  // The body may also be an array with the fields in order. The name differs from the existing one
  // only in case, and that is enough for a clash.
  expect_error(phone.call(Opcode::ProfileCreate, R"(["ann","1234"])"), "exists", "there is already a profile called ann");
  expect_error(phone.call(Opcode::ProfileSignIn, R"({"id":")" + signed_in->profile.id + R"(","pin":"9999"})"),
               "denied", "that PIN is not right");
  auto again = phone.call(Opcode::ProfileSignIn, R"([")" + signed_in->profile.id + R"(","1234",true])");
  ASSERT_TRUE(again.ok()) << again.body;
  // The new sign-in replaces this device's earlier one.
  expect_error(phone.call(Opcode::ProfileUse, R"({"token":")" + signed_in->token + R"("})"), "signed_out",
               "signed out of this profile");
  // From here on the token is that of the second sign-in; the first was just shown to be signed
  // out.
  signed_in = read<SignInReply>(again.body);

  auto used = phone.call(Opcode::ProfileUse, R"({"token":")" + signed_in->token + R"("})");
  ASSERT_TRUE(used.ok()) << used.body;
  EXPECT_EQ(read<ProfileUseReply>(used.body)->profile->id, signed_in->profile.id);
  expect_error(phone.call(Opcode::ProfileUse, R"({"token":"gone"})"), "signed_out", "signed out of this profile");
  // A body that cannot be read, or that has no token, gets an empty profile and not an error. A
  // token that is given but unknown is answered with signed_out, as above.
  EXPECT_EQ(phone.call(Opcode::ProfileUse, "not json").body, R"({"profile":null})");
  EXPECT_EQ(phone.call(Opcode::ProfileUse, "{}").body, R"({"profile":null})");

  auto out = phone.call(Opcode::ProfileSignOut, R"({"token":")" + signed_in->token + R"("})");
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.body, "");
  expect_error(phone.call(Opcode::ProfileUse, R"({"token":")" + signed_in->token + R"("})"), "signed_out",
               "signed out of this profile");
  // Unlike ProfileUse, signing out needs a token, and a body without one is refused.
  EXPECT_EQ(phone.call(Opcode::ProfileSignOut, "{}").code(), "bad_request");
}

TEST(Dispatch, EveryKindAnswersOneFrameAndTheConnectionGoesOn) {
  SharingHost s(config_without_pin());
  DeviceClient phone(s.port);
  s.pair(phone);
  for (int kind = 6; kind <= 33; ++kind) {
    // Watch turns the connection into a feed; Unpair ends the device.
    if (kind == 19 || kind == 23) continue;
    phone.send(static_cast<std::uint8_t>(kind), "{}");
    // The reply itself is not checked, since an empty object suits some kinds and not others. It
    // has to be taken off the connection all the same, or it would be read as the answer to the
    // Ping that follows.
    phone.receive();
    EXPECT_TRUE(phone.call(Opcode::Ping).ok()) << kind;
  }
}
