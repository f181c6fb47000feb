/*
 * Tests how the host pairs devices, recognises them by token and limits wrong PINs. The earlier
 * tests drive a bare Registry: begin_pairing opens a request, a proof built from its PIN and
 * nonces comes back, and settle_pairing turns it into a token or an error. Times are passed in as
 * arguments, so expiry and pauses are reached by adding to a fixed start. The later Registry tests
 * start a Host instead, move its clock by hand and also look at the saved config file, the
 * sign-ins and the events sent to subscribers.
 */
#include "pellix/host/core/registry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host_support.h"
#include "pellix/net/pairing.h"
#include "pellix/platform/files.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The steps of pair_device on a registry the test holds.
std::expected<std::string, HostError> finish_pairing(Registry& r, MonotonicTime now, std::int64_t unix_now,
                                                     std::string_view host_id, std::string_view request_id,
                                                     const std::optional<std::string>& proof) {
  auto request = pending_request(r, now, request_id);
  // A request that is missing or expired skips proof_holds and counts as a false proof.
  // settle_pairing still runs, because it picks the error text and, when the request exists,
  // counts the wrong try.
  return settle_pairing(r, now, unix_now, request_id,
                        request && proof_holds(*request, host_id, proof, test_pin_proof_iterations));
}

const std::string client_nonce(64, 'c');

MonotonicTime t0() { return MonotonicTime(std::chrono::seconds(1000)); }

// Plays the device's part. It needs a request opened while PINs are required, since p.pin is empty
// otherwise. The host id and the iteration count must equal those used when the proof is checked,
// or a right PIN is refused.
std::string proof_for(const PendingPairing& p, std::string_view host_id) {
  auto proof = pellix::net::pin_proof(*p.pin, host_id, p.client_nonce, p.server_nonce, test_pin_proof_iterations);
  EXPECT_TRUE(proof.has_value());
  return *proof;
}

const std::string host_id(64, 'a');

}  // namespace

// The cut counts characters, not bytes. In the second row 60 x's, two U+0085 and "yz" make 64
// characters, so only "w" is cut and the two control characters are dropped afterwards. A cut at
// 64 bytes would have lost "yz" as well.
TEST(DeviceNames, CleaningTable) {
  // The literals split after \x85 matter: a hex escape takes in every hex digit that follows, so
  // "\x85b" without the split would be read as one escape.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Anna's phone", "Anna's phone"},
      {"  padded  ", "padded"},
      // The first 64 characters are kept before the control characters among them are dropped.
      {std::string(10, '\x01') + std::string(70, 'x'), std::string(54, 'x')},
      {std::string(60, 'x') + "\xc2\x85\xc2\x85" "yzw", std::string(60, 'x') + "yz"},
      {" \t\x02\x7f ", "Unnamed device"},
      {"", "Unnamed device"},
      {"a\xc2\x85" "b", "ab"},  // U+0085 is a control character
      {std::string(63, 'y') + "  z", std::string(63, 'y')},  // cut first, trimmed after
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;
}

// An id is trimmed and lower-cased, and must then be 16 to 64 hex digits. Anything else becomes
// the empty string, which pairing treats as having no id.
TEST(DeviceIds, NormalisingTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  0123456789ABCDEF  ", "0123456789abcdef"},
      {std::string(15, 'a'), ""},
      {std::string(16, 'a'), std::string(16, 'a')},
      {std::string(64, 'F'), std::string(64, 'f')},
      {std::string(65, 'a'), ""},
      {"0123456789abcdeg", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_device_id(c.in), c.out) << c.in;
}

TEST(Pairing, LimitsOfPendingRequests) {
  Registry r;
  // The eight share one instant, so none has expired when the ninth asks. With no id given, a
  // request is recognised by its device name.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(begin_pairing(r, t0(), "Device " + std::to_string(i), "", client_nonce));
  auto ninth = begin_pairing(r, t0(), "Device 8", "", client_nonce);
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().text(), "too many devices are trying to pair at once");
  EXPECT_EQ(ninth.error().kind(), HostError::Kind::PairingRefused);
  // One of the eight asking again replaces its own request.
  auto again = begin_pairing(r, t0(), "Device 3", "", client_nonce);
  // This succeeds although the list is full, so a request that replaces another must not count
  // against the limit of eight.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(r.pending.size(), 8u);
  EXPECT_EQ(again->pin->size(), 6u);
  EXPECT_EQ(again->server_nonce.size(), 64u);
  EXPECT_EQ(again->id.size(), 64u);
  // Expired requests go first: 180 s later there is room again.
  EXPECT_TRUE(begin_pairing(r, t0() + 180s, "Device 9", "", client_nonce).has_value());
  // The eight opened at t0 are exactly 180 s old and are dropped together, which leaves only the
  // new one.
  EXPECT_EQ(r.pending.size(), 1u);
}

TEST(Pairing, ASameIdReplacesItsRequestWhateverTheName) {
  Registry r;
  auto first = begin_pairing(r, t0(), "Old name", "0123456789abcdef", client_nonce);
  // The two ids differ only in letter case, so the match has to be made on the normalised id.
  auto second = begin_pairing(r, t0(), "New name", "0123456789ABCDEF", client_nonce);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].device_name, "New name");
}

TEST(Pairing, ExpiryIsAt180WholeSeconds) {
  Registry r;
  auto p = begin_pairing(r, t0(), "Phone", "", client_nonce);
  ASSERT_TRUE(p);
  // An age of 179.9 s counts as 179 whole seconds, which is still below 180.
  auto early = finish_pairing(r, t0() + 179900ms, 1, host_id, p->id, proof_for(*p, host_id));
  EXPECT_TRUE(early.has_value());

  auto q = begin_pairing(r, t0(), "Tablet", "", client_nonce);
  // The proof is right, so age alone can cause this refusal.
  auto late = finish_pairing(r, t0() + 180s, 1, host_id, q->id, proof_for(*q, host_id));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "that pairing request has expired. Try connecting again.");
}

TEST(Pairing, WrongProofsUpToTheFifthRemoveTheRequest) {
  Registry r;
  auto p = begin_pairing(r, t0(), "Phone", "", client_nonce);
  ASSERT_TRUE(p);
  for (int i = 0; i < 4; ++i) {
    // A missing proof on the first try and a malformed one on the next three each use up a try,
    // just as the full-length wrong proof below does.
    auto wrong = finish_pairing(r, t0(), 1, host_id, p->id, i == 0 ? std::nullopt : std::optional<std::string>("00"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), "that PIN is not right");
  }
  auto fifth = finish_pairing(r, t0(), 1, host_id, p->id, std::string(64, '0'));
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().text(), "too many wrong PINs. Try connecting again for a new one.");
  // Even the right proof fails now, because the fifth wrong one removed the request. The answer is
  // the same as for an expired request.
  auto after = finish_pairing(r, t0(), 1, host_id, p->id, proof_for(*p, host_id));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "that pairing request has expired. Try connecting again.");
}

TEST(Pairing, WithoutPinsAnyProofPairsAndTheTokenIsKeptOnlyAsItsHash) {
  Registry r;
  r.require_pin = false;
  auto p = begin_pairing(r, t0(), "Phone", "", client_nonce);
  ASSERT_TRUE(p);
  // With no PIN there is nothing to build a proof from, so proof_for can't be used on this
  // request.
  EXPECT_FALSE(p->pin);
  auto token = finish_pairing(r, t0(), 1234, host_id, p->id, std::string("nonsense"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64u);
  ASSERT_EQ(r.devices.size(), 1u);
  const auto& d = r.devices[0];
  EXPECT_EQ(d.token_hash, hash_token(*token));
  EXPECT_NE(d.token_hash, *token);
  EXPECT_EQ(d.paired_at, 1234);
  EXPECT_EQ(d.last_seen, 1234);
  EXPECT_TRUE(d.writable);
  EXPECT_FALSE(d.named_by_host);
  // The caller hands over the plain token and the current time. The device found carries that time
  // as its last_seen.
  auto seen = authenticate_device(r.devices, *token, 5000);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_seen, 5000);
  EXPECT_FALSE(authenticate_device(r.devices, std::string(64, '0'), 5000));
}

TEST(Pairing, ADeviceWithTheSameIdPairsAgainInPlace) {
  Registry r;
  r.require_pin = false;
  auto p = begin_pairing(r, t0(), "Phone", "0123456789abcdef", client_nonce);
  auto old_token = finish_pairing(r, t0(), 1, host_id, p->id, std::nullopt);
  ASSERT_TRUE(old_token);
  // These three values are set by hand to show what pairing again must keep. A fresh device would
  // be writable and would be called "Phone again".
  r.devices[0].writable = false;
  r.devices[0].name = "Kitchen";
  r.devices[0].named_by_host = true;
  // A second entry makes both things visible: the size stays at 2, and the device that pairs again
  // keeps index 0.
  r.devices.push_back({"other", "Other", 1, 1, true, "", false});

  auto again = begin_pairing(r, t0(), "Phone again", "0123456789ABCDEF", client_nonce);
  auto new_token = finish_pairing(r, t0(), 99, host_id, again->id, std::nullopt);
  ASSERT_TRUE(new_token);
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].name, "Kitchen");
  EXPECT_FALSE(r.devices[0].writable);
  EXPECT_EQ(r.devices[0].paired_at, 99);
  // Pairing again replaces the stored hash, so the earlier token stops working at once.
  EXPECT_FALSE(authenticate_device(r.devices, *old_token, 100));
  EXPECT_TRUE(authenticate_device(r.devices, *new_token, 100));
}

TEST(Pairing, ADeviceWithoutAnIdPairingAgainIsListedTwice) {
  Registry r;
  r.require_pin = false;
  for (int i = 0; i < 2; ++i) {
    auto p = begin_pairing(r, t0(), "Phone", "", client_nonce);
    ASSERT_TRUE(finish_pairing(r, t0(), 1, host_id, p->id, std::nullopt));
  }
  // A pending request without an id is matched by name, but a paired device is not, so two phones
  // with the same name stay separate entries.
  EXPECT_EQ(r.devices.size(), 2u);
}

TEST(Pairing, GuessingAcrossRequestsIsStoppedHostWide) {
  Registry r;
  int wrong = 0;
  // Twenty wrong proofs take four requests, because each request is removed by its fifth. Starting
  // a new request therefore doesn't reset the count.
  while (wrong < 20) {
    auto p = begin_pairing(r, t0(), "Guesser", "", client_nonce);
    ASSERT_TRUE(p.has_value()) << wrong;
    for (int i = 0; i < 5 && wrong < 20; ++i, ++wrong) (void)finish_pairing(r, t0(), 1, host_id, p->id, std::string("x"));
  }
  auto refused = begin_pairing(r, t0() + 1s, "Guesser", "", client_nonce);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HostError::Kind::PairingRefused);
  EXPECT_EQ(refused.error().text(), "too many wrong PINs were tried on this host; try again in 10 minutes");
  // The log isn't cleared in this test, so the check asks for at least one line and not an exact
  // number.
  EXPECT_GE(count_lines("warning", "refused a pairing request: too many wrong PINs were tried"), 1u);
  // Once the window has passed, pairing is open again.
  EXPECT_TRUE(begin_pairing(r, t0() + 10min, "Phone", "", client_nonce).has_value());
}

namespace {

// Opens requests from `source` and sends wrong proofs (none at all) until `count` have been sent.
void guess_wrong(Registry& r, MonotonicTime now, std::string_view source, int count) {
  // A count of 19 is sent as 5, 5, 5 and 4. The last request then stays pending with four wrong
  // tries, and the next request from the same source replaces it because the name is the same.
  while (count > 0) {
    auto p = begin_pairing(r, now, "Guesser", "", client_nonce, source);
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_TRUE(p.has_value()) << source << ": " << p.error().text();
    for (int i = 0; i < 5 && count > 0; ++i, --count) (void)finish_pairing(r, now, 1, host_id, p->id, std::nullopt);
  }
}

}  // namespace

TEST(Pairing, WrongPinsAreCountedByTheAddressThatAsked) {
  // The exact warning counts below hold only if the log starts out empty.
  clear_log();
  Registry r;
  guess_wrong(r, t0(), "192.0.2.7", 19);
  EXPECT_TRUE(begin_pairing(r, t0(), "Guesser", "", client_nonce, "192.0.2.7").has_value()) << "19 are within budget";
  // The twentieth wrong proof starts the pause. The call above opened a request but sent no proof,
  // so it added nothing to the count.
  guess_wrong(r, t0(), "192.0.2.7", 1);

  for (int i = 0; i < 3; ++i) {
    auto refused = begin_pairing(r, t0() + 1s, "Guesser", "", client_nonce, "192.0.2.7");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "too many wrong PINs were tried on this host; try again in 10 minutes");
  }
  EXPECT_EQ(count_lines("warning", "refused a pairing request: too many wrong PINs were tried from 192.0.2.7"), 1u)
      << "one warning per address and pause, not per refusal";
  // The rest of the household pairs meanwhile.
  EXPECT_TRUE(begin_pairing(r, t0() + 2s, "Phone", "", client_nonce, "192.0.2.8").has_value());
  EXPECT_TRUE(begin_pairing(r, t0() + 2s, "Laptop", "", client_nonce, "2001:db8::8").has_value());

  // Once the window has passed, the address may ask again, and a new pause is told again.
  EXPECT_TRUE(begin_pairing(r, t0() + 10min, "Guesser", "", client_nonce, "192.0.2.7").has_value());
  // The wrong proofs from t0 have left the ten-minute window, so it takes a full twenty again to
  // start a second pause.
  guess_wrong(r, t0() + 10min, "192.0.2.7", 20);
  EXPECT_FALSE(begin_pairing(r, t0() + 10min, "Guesser", "", client_nonce, "192.0.2.7").has_value());
  EXPECT_EQ(count_lines("warning", "refused a pairing request: too many wrong PINs were tried from 192.0.2.7"), 2u);
}

TEST(Pairing, TheTableOfWrongProofsStaysBoundedAndKeepsEveryPause) {
  // The check has a side effect: an address that isn't paused gets a pending request. Reaching the
  // limit on pending requests would also read as paused, so the calls here stay below it.
  auto paused = [](Registry& r, std::string_view source) {
    return !begin_pairing(r, t0() + 2s, "Asker", "", client_nonce, source).has_value();
  };
  Registry r;
  guess_wrong(r, t0(), "198.51.100.1", 20);
  for (std::size_t i = 0; i < 2 * wrong_proof_sources; ++i)
    guess_wrong(r, t0() + 1s, fmt::format("10.0.{}.{}", i / 256, i % 256), 5);
  ASSERT_EQ(r.wrong_proofs.size(), wrong_proof_sources);
  // The pause is kept; of the rest, the addresses heard from last.
  EXPECT_EQ(r.wrong_proofs.front().source, "198.51.100.1");
  EXPECT_EQ(r.wrong_proofs.back().source, "10.0.1.255");
  EXPECT_TRUE(paused(r, "198.51.100.1"));
  EXPECT_FALSE(paused(r, "10.0.0.1"));

  // Every place held by a pause: newcomers share the overflow entry, and no pause is forgotten.
  Registry full;
  for (std::size_t i = 0; i < wrong_proof_sources; ++i) guess_wrong(full, t0(), fmt::format("10.1.{}.{}", i / 256, i % 256), 20);
  guess_wrong(full, t0() + 1s, "192.0.2.50", 3);
  guess_wrong(full, t0() + 1s, "192.0.2.51", 3);
  EXPECT_EQ(full.wrong_proofs.size(), wrong_proof_sources);
  // Three wrong proofs from each of two newcomers are counted together.
  EXPECT_EQ(full.wrong_proof_overflow.times.size(), 6u);
  // Steps of 51 sample 0, 51, 102, 153, 204 and 255, so both the first and the last entry are
  // checked.
  for (std::size_t i = 0; i < wrong_proof_sources; i += 51) EXPECT_TRUE(paused(full, fmt::format("10.1.0.{}", i))) << i;
  EXPECT_FALSE(paused(full, "192.0.2.52"));
  guess_wrong(full, t0() + 1s, "192.0.2.52", 14);
  EXPECT_TRUE(paused(full, "192.0.2.53")) << "the overflow's budget is spent";
  // Once the pauses have passed, the newcomers count on their own again.
  EXPECT_TRUE(begin_pairing(full, t0() + 10min + 2s, "Asker", "", client_nonce, "192.0.2.53").has_value());

  // An address spends its budget two requests at a time; its later requests are refused, and no more
  // than the budget of times is kept.
  Registry spent;
  int refused = 0;
  // Both requests are opened before either is guessed at, so a round sends ten wrong proofs. Two
  // rounds spend the budget of 20, and the two requests in each of the last two rounds are
  // refused, which makes four.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto p = begin_pairing(spent, t0(), fmt::format("Guesser {}", i), "", client_nonce, "198.51.100.1");
      if (p) ids.push_back(p->id);
      refused += !p;
    }
    for (const auto& id : ids)
      for (int i = 0; i < 5; ++i) (void)finish_pairing(spent, t0(), 1, host_id, id, std::nullopt);
  }
  EXPECT_EQ(refused, 4);
  ASSERT_EQ(spent.wrong_proofs.size(), 1u);
  EXPECT_EQ(spent.wrong_proofs[0].times.size(), wrong_proof_budget);
}

TEST(Pairing, OneAddressHoldsTwoRequestsAndOnlyItsOwnReplaceThem) {
  struct Step {
    std::string name;
    std::string id;
    std::string source;
    bool begun;
    std::size_t pending_after;
  } steps[] = {
      {"Phone", "", "192.0.2.1", true, 1},
      {"Tablet", "", "192.0.2.1", true, 2},
      {"Laptop", "", "192.0.2.1", false, 2},  // a third from the same address
      {"Phone", "", "192.0.2.1", true, 2},    // the same device again replaces its own
      {"Phone", "", "192.0.2.9", true, 3},    // the same name elsewhere is another request
      {"Watch", "0123456789abcdef", "192.0.2.9", true, 4},
      {"Watch", "0123456789ABCDEF", "192.0.2.7", true, 5},  // the same id elsewhere replaces nothing
      {"Other name", "0123456789abcdef", "192.0.2.9", true, 5},  // the same id from the same address does
      {"A", "", "192.0.2.3", true, 6},
      {"B", "", "192.0.2.4", true, 7},
      {"C", "", "192.0.2.5", true, 8},
      {"D", "", "192.0.2.6", false, 8},  // the host-wide eight
  };
  Registry r;
  // The rows share one registry, so their order matters. "Other name" comes from an address that
  // already holds two requests and still succeeds, because it replaces one of them.
  for (const auto& step : steps) {
    auto p = begin_pairing(r, t0(), step.name, step.id, client_nonce, step.source);
    EXPECT_EQ(p.has_value(), step.begun) << step.name << " from " << step.source;
    if (!p) {
      // The limit per address and the limit for the whole host give the same answer.
      EXPECT_EQ(p.error().text(), "too many devices are trying to pair at once");
    }
    EXPECT_EQ(r.pending.size(), step.pending_after) << step.name << " from " << step.source;
  }
}

TEST(Pairing, AClientNonceIsKeptNoLongerThanAProofCanUse) {
  Registry r;
  const std::string long_nonce = client_nonce + "d" + std::string(1 << 20, 'e');
  for (const auto& nonce : {long_nonce, client_nonce}) {
    auto p = begin_pairing(r, t0(), "Phone", "", nonce, "192.0.2.1");
    ASSERT_TRUE(p.has_value());
    // One character more than a proper nonce is kept. Cut at 64, long_nonce would become equal to
    // client_nonce; the "d" in place 65 keeps the two apart.
    EXPECT_EQ(p->client_nonce, nonce.substr(0, 65));
    EXPECT_EQ(r.pending.back().client_nonce, nonce.substr(0, 65));
    auto proof = pellix::net::pin_proof(*p->pin, host_id, nonce, p->server_nonce, test_pin_proof_iterations);
    // pin_proof may give no result for the oversized nonce, and "x" is then sent as a proof that
    // can't match.
    auto finished = finish_pairing(r, t0(), 1, host_id, p->id, proof ? *proof : std::string("x"));
    EXPECT_EQ(finished.has_value(), nonce == client_nonce) << nonce.size();
  }
}

TEST(Devices, RefreshingIdentityAndPruning) {
  std::vector<Device> list{{"h1", "Phone", 0, 0, true, "", false}, {"h2", "Named", 0, 0, true, "", true}};
  EXPECT_TRUE(refresh_device_identity(list, "h1", "0123456789ABCDEF", " New name "));
  EXPECT_EQ(list[0].device_id, "0123456789abcdef");
  EXPECT_EQ(list[0].name, "New name");
  // Neither value is usable, as "bad" is too short for an id and the name is blank, so the answer
  // is false.
  EXPECT_FALSE(refresh_device_identity(list, "h1", "bad", "  "));  // never clears the id
  EXPECT_EQ(list[0].device_id, "0123456789abcdef");
  // The host chose this name, so the name the device reports doesn't replace it.
  EXPECT_FALSE(refresh_device_identity(list, "h2", "", "Device's own name"));
  EXPECT_EQ(list[1].name, "Named");
  EXPECT_FALSE(refresh_device_identity(list, "nobody", "0123456789abcdef", "x"));
}

TEST(Registry, RevokeTakesTheSignInsCountersAndTellsTheFeeds) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  s.devices.registry.lock()->devices = {{"h1", "Phone", 0, 0, true, "", false}, {"h2", "Tablet", 0, 0, true, "0123456789abcdef", false}};
  // A sign-in points to its device by token hash or by device id. t1 and t3 belong to h1, in two
  // different accounts, while t2 is tied to the second device through its id.
  s.profiles.accounts.lock()->tokens = {{"t1", "p", "h1", true, 0, 0}, {"t2", "p", "0123456789abcdef", true, 0, 0},
                               {"t3", "q", "h1", false, 0, 0}};
  s.traffic.add_sent("h1", 10);
  // The subscription is made before the change, so that the event reaches this receiver.
  auto kicks = s.devices.kicks.subscribe();

  auto gone = revoke_device(s, "h1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(devices(s).size(), 1u);
  auto tokens = s.profiles.accounts.lock()->tokens;
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].token_hash, "t2");
  EXPECT_TRUE(traffic_snapshot(s).empty());
  auto kick = kicks.try_recv();
  ASSERT_TRUE(kick);
  EXPECT_EQ(std::get<std::string>(kick->value), "h1");
  EXPECT_EQ(parse_host_config(read_file(h.config_path()))->devices.size(), 1u);

  // Revoking an unknown device is not an error: the call succeeds with false and sends no event.
  EXPECT_FALSE(*revoke_device(s, "h1"));
  EXPECT_FALSE(kicks.try_recv());
}

TEST(Registry, AFailedSaveStillTellsTheFeedsThenAnswersTheError) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  s.devices.registry.lock()->devices = {{"h1", "Phone", 0, 0, true, "", false}, {"h2", "Tablet", 0, 0, true, "", false}};
  auto kicks = s.devices.kicks.subscribe();
  // While this object lives, replacing the config file fails at its create step, so both changes
  // below are made in memory but can't be saved.
  pellix::platform::InjectedReplaceFailure blocked(h.config_path(), pellix::platform::ReplaceStep::Create, EISDIR);

  auto writable = set_device_writable(s, "h2", false);
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(writable.error().kind(), HostError::Kind::Io);
  EXPECT_FALSE(devices(s)[1].writable);  // the change stays in memory
  auto revoked = revoke_device(s, "h1");
  ASSERT_FALSE(revoked.has_value());
  std::vector<std::string> told;
  while (auto k = kicks.try_recv()) told.push_back(std::get<std::string>(k->value));
  // Both events arrive, in the order of the calls, although each call answered with an error.
  EXPECT_EQ(told, (std::vector<std::string>{"h2", "h1"}));
}

TEST(Registry, RenameDenyPendingAndRequirePin) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  s.devices.registry.lock()->devices = {{"h1", "Phone", 0, 0, true, "", false}};
  auto kicks = s.devices.kicks.subscribe();
  // The new name is cleaned like one sent by a device: the spaces around it and the control
  // character are removed.
  EXPECT_TRUE(*rename_device(s, "h1", "  Living\x01 room  "));
  EXPECT_EQ(devices(s)[0].name, "Living room");
  EXPECT_TRUE(devices(s)[0].named_by_host);
  EXPECT_FALSE(kicks.try_recv());  // a rename tells nobody
  EXPECT_FALSE(*rename_device(s, "nobody", "x"));

  auto p = pair_begin(s, "Phone", "", client_nonce);
  ASSERT_TRUE(p);
  EXPECT_EQ(pending_pairings(s).size(), 1u);
  EXPECT_EQ(seconds_left(*p, s.monotonic_now()), 180);
  h.clock.advance(500ms);
  // 179.5 s remain and are rounded down. After the next step the request is 180.5 s old, and the
  // result stops at 0 instead of going negative.
  EXPECT_EQ(seconds_left(*p, s.monotonic_now()), 179);
  h.clock.advance(180s);
  EXPECT_EQ(seconds_left(*p, s.monotonic_now()), 0);
  EXPECT_TRUE(pending_pairings(s).empty());  // expired: not shown, still in the list
  EXPECT_EQ(s.devices.registry.lock()->pending.size(), 1u);
  EXPECT_FALSE(deny_pairing(s, "unknown"));
  // Denying works on the stored list, so it still finds the expired request that pending_pairings
  // no longer shows.
  EXPECT_TRUE(deny_pairing(s, p->id));

  // A new request is needed here so that the clearing below has something to remove.
  ASSERT_TRUE(pair_begin(s, "Phone", "", client_nonce));
  ASSERT_TRUE(set_require_pin(s, true).has_value());  // same value: still clears
  EXPECT_TRUE(s.devices.registry.lock()->pending.empty());
  ASSERT_TRUE(set_require_pin(s, false).has_value());
  EXPECT_FALSE(parse_host_config(read_file(h.config_path()))->require_pin);
  auto beacon = beacon_info(s);
  EXPECT_EQ(beacon.host_id, s.identity.fingerprint);
  EXPECT_FALSE(beacon.requires_pin);
  EXPECT_FALSE(beacon.has_vault);
  EXPECT_EQ(beacon.port, 7742);
}

TEST(Registry, PairDeviceEndToEndAndLastSeenSavedHourly) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  auto p = pair_begin(s, "Phone", "0123456789abcdef", client_nonce);
  ASSERT_TRUE(p);
  auto wrong = pair_device(s, p->id, std::string(64, '0'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "that PIN is not right");
  // The wrong try above used up one attempt but left the request open. The proof is built with the
  // host's own fingerprint, because pair_device checks against that.
  auto token = pair_device(s, p->id, proof_for(*p, s.identity.fingerprint));
  ASSERT_TRUE(token.has_value()) << token.error().text();
  // Reads the file again on each call, so it shows what was saved and not what is in memory.
  auto stored = [&] { return parse_host_config(read_file(h.config_path()))->devices.at(0).last_seen; };
  auto paired = stored();

  h.clock.advance(30min);
  ASSERT_TRUE(authenticate(s, *token));
  EXPECT_EQ(stored(), paired);  // moved less than an hour: not saved on its own
  h.clock.advance(31min);
  ASSERT_TRUE(authenticate(s, *token));
  // The hour is measured from the saved value, not from the last sign-in. Only 31 minutes have
  // passed since the previous one, but 30 + 31 = 61 minutes since the save.
  EXPECT_EQ(stored(), paired + 61 * 60);
  EXPECT_FALSE(authenticate(s, "not a token"));
}
