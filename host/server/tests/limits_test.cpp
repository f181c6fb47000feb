// What one party on the network can make the host hold: frames that stall, connections by the
// hundred, uploads begun and left, and change feeds whose device went away. Real TLS on loopback,
// with the limits shortened where time matters.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <openssl/ssl.h>

#include "convert_support.h"
#include "host_process.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/log_text.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/host/vault/archive.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/net/protocol.h"
#include "pellix/testing/vaults.h"
#include "server_support.h"

extern char** environ;

using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A request header that declares `declared` body bytes, without the body.
std::string header_only(Opcode kind, std::uint32_t declared) {
  std::string header(5, '\0');
  header[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>(declared >> (8 * i));
  return header;
}

// A device that could not even connect: the host closed the connection before the handshake ended.
bool refused(std::uint16_t port, const asio::ip::address& from) {
  try {
    DeviceClient device(port, from, 10s);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

std::string write_begin(std::string_view path, std::size_t size = 10) {
  return R"({"path":")" + std::string(path) + R"(","size":)" + std::to_string(size) + "}";
}

std::string limits_upload_of(const Reply& begun) {
  auto at = begun.body.find("\"upload\":\"");
  return begun.body.substr(at + 10, 32);
}

// A host that shares a vault folder of its own.
struct LimitsVaultHost {
  TempDir files;
  fs::path vault;
  std::optional<SharingHost> s;

  explicit LimitsVaultHost(ConnectionOptions options = {}, int pin_proof_iterations = test_pin_proof_iterations) {
    vault = files.path / "Media";
    fs::create_directories(vault);
    vault = fs::canonical(vault);
    auto config = config_without_pin();
    config.vault_path = vault;
    s.emplace(std::move(config), options, ConverterSetup{}, RuntimeThreads{}, pin_proof_iterations);
    for (int i = 0; i < 3000 && (s->state().library.scanning.load() || !s->state().library.scan_clock.copy()); ++i)
      std::this_thread::sleep_for(10ms);
  }
  std::shared_ptr<WatchHandle> watcher() { return run(*s->host.runtime, wait_change_sender(s->state())); }
};

}  // namespace

TEST(FrameDeadlines, BeforeSignInAFrameMustComeWholeSoonAfterItsFirstByte) {
  ConnectionOptions options;
  options.frame_timeout = 300ms;
  SharingHost s(fresh_config(), options);
  clear_log();
  const auto stalls = {header_only(Opcode::Ping, 60u << 20), std::string("\x01\x02", 2)};
  for (const auto& stall : stalls) {
    DeviceClient stalled(s.port);
    stalled.send_raw(stall);
    // Meanwhile another device is served, and the stalled one is let go.
    DeviceClient phone(s.port);
    EXPECT_TRUE(phone.call(Opcode::Ping).ok());
    EXPECT_TRUE(stalled.closed_by_host());
  }
  EXPECT_TRUE(eventually([] {
    std::size_t n = 0;
    for (const auto& l : log_lines())
      n += l.level == "debug" && l.text.ends_with(" ended: no whole frame came in time");
    return n == 2;
  }));
}

TEST(FrameDeadlines, BeforeSignInAConnectionWithNoFrameIsClosedButASignedInOneStays) {
  ConnectionOptions options;
  options.idle_timeout = 500ms;
  options.frame_timeout = 300ms;
  SharingHost s(config_without_pin(), options);
  DeviceClient waiting(s.port);
  EXPECT_TRUE(waiting.call(Opcode::Hello, R"({"protocol":3,"device_name":"Phone"})").ok());
  EXPECT_TRUE(waiting.closed_by_host());

  DeviceClient phone(s.port);
  s.pair(phone);
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());
}

TEST(FrameDeadlines, AfterSignInAFrameEndsTheConnectionOnlyWhenItsBytesStopComing) {
  ConnectionOptions options;
  options.frame_timeout = 300ms;
  options.stall_timeout = 2s;
  SharingHost s(config_without_pin(), options);
  DeviceClient phone(s.port);
  s.pair(phone);
  // Longer than the whole-frame limit before sign-in, yet never a pause near the stall limit.
  const std::string frame = header_only(Opcode::Ping, 13) + "slow but sure";
  for (char byte : frame) {
    phone.send_raw(std::string(1, byte));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(phone.receive().ok());
  phone.send_raw(header_only(Opcode::Ping, 60u << 20));
  EXPECT_TRUE(phone.closed_by_host());
}

TEST(Admission, EachAddressHoldsAtMostItsShareAndARefusalIsWarnedOncePerMinute) {
  ConnectionOptions options;
  options.per_address_limit = 2;
  SharingHost s(fresh_config(), options);
  clear_log();
  auto first = std::make_unique<DeviceClient>(s.port);
  DeviceClient second(s.port);
  EXPECT_TRUE(second.call(Opcode::Ping).ok());
  EXPECT_TRUE(refused(s.port, loopback_at(1)));
  EXPECT_TRUE(refused(s.port, loopback_at(1)));
  EXPECT_TRUE(eventually([] {
    return count_lines("warning", "refused a connection from 127.0.0.1: 2 connections from there are open already") == 1;
  }));
  // Another address is served at once; one of the first address's own comes in once one has gone.
  DeviceClient other(s.port, loopback_at(2));
  EXPECT_TRUE(other.call(Opcode::Ping).ok());
  first.reset();
  EXPECT_TRUE(eventually([&] { return !refused(s.port, loopback_at(1)); }));
  EXPECT_EQ(count_lines("warning", "refused a connection from 127.0.0.1: 2 connections from there are open already"), 1u);
}

TEST(Admission, TheHostHoldsAtMostItsTotal) {
  EXPECT_EQ(default_connection_limit(1024), 768u);
  EXPECT_EQ(default_connection_limit(1), 1u);
  EXPECT_EQ(default_connection_limit(1u << 20), most_connections);
}

TEST(UploadLimits, UnfinishedUploadsHoldNoFileAndADeviceKeepsAtMostItsShare) {
  LimitsVaultHost h;
  auto phone = std::make_unique<DeviceClient>(h.s->port);
  auto token = h.s->pair(*phone);
  // Hardly more descriptors than the host holds now: an upload that kept its file open would run out.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit squeezed = before;
  squeezed.rlim_cur = static_cast<rlim_t>(open_files() + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &squeezed), 0);

  std::vector<std::string> begun;
  for (std::size_t i = 0; i < uploads_per_device; ++i) {
    auto reply = phone->call(Opcode::WriteBegin, write_begin("f" + std::to_string(i) + ".bin"));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.body;
    begun.push_back(limits_upload_of(reply));
  }
  expect_error(phone->call(Opcode::WriteBegin, write_begin("one-more.bin")), "bad_request",
               too_many_uploads_text("one-more.bin"));
  // Its own upload resumed is no new one.
  auto resumed = phone->call(Opcode::WriteBegin, R"({"path":"f0.bin","size":10,"resume":")" + begun[0] + "\"}");
  EXPECT_TRUE(resumed.ok()) << resumed.body;

  // The device leaves and comes back: its uploads are still its own.
  phone = std::make_unique<DeviceClient>(h.s->port);
  ASSERT_TRUE(phone->auth(token).ok());
  expect_error(phone->call(Opcode::WriteBegin, write_begin("one-more.bin")), "bad_request",
               too_many_uploads_text("one-more.bin"));
  // An abort makes room; so does the sweep of a leftover part file.
  ASSERT_TRUE(phone->call(Opcode::WriteAbort, R"({"upload":")" + begun[1] + "\"}").ok());
  EXPECT_TRUE(phone->call(Opcode::WriteBegin, write_begin("after-abort.bin")).ok());
  fs::remove(h.vault / (".pellix-" + begun[2] + ".part"));
  EXPECT_TRUE(phone->call(Opcode::WriteBegin, write_begin("after-sweep.bin")).ok());
  expect_error(phone->call(Opcode::WriteBegin, write_begin("one-more.bin")), "bad_request",
               too_many_uploads_text("one-more.bin"));

  // Another device has a share of its own, and an upload still takes chunks and commits.
  DeviceClient tablet(h.s->port);
  h.s->pair(tablet, "Tablet");
  auto other = tablet.call(Opcode::WriteBegin, write_begin("tablet.bin", 4));
  ASSERT_TRUE(other.ok()) << other.body;
  EXPECT_TRUE(tablet.call(Opcode::WriteChunk, chunk_body(limits_upload_of(other), 0, "data")).ok());
  EXPECT_TRUE(tablet.call(Opcode::WriteCommit, R"({"upload":")" + limits_upload_of(other) + R"(","blake3":")" +
                                                   pellix::net::blake3_hex("data") + "\"}")
                  .ok());
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(read_file(h.vault / "tablet.bin"), "data");
}

TEST(ChangeFeed, AFeedWhoseDeviceLeavesEndsAtOnceAndReleasesTheConnection) {
  LimitsVaultHost h;
  auto watcher = h.watcher();
  ASSERT_NE(watcher, nullptr);
  auto feeds = [&] { return watcher->changes().receiver_count(); };
  const auto idle_feeds = feeds();
  const auto idle_files = open_files();
  {
    std::vector<std::unique_ptr<DeviceClient>> devices;
    for (int i = 0; i < 10; ++i) {
      devices.push_back(std::make_unique<DeviceClient>(h.s->port));
      h.s->pair(*devices.back(), "Phone " + std::to_string(i));
      devices.back()->send(Opcode::Watch);
    }
    ASSERT_TRUE(eventually([&] { return feeds() == idle_feeds + 10; }));
  }
  // No change comes that the feeds could fail to push: they notice the devices leaving by themselves.
  EXPECT_TRUE(eventually([&] { return feeds() == idle_feeds; })) << feeds();
  EXPECT_TRUE(eventually([&] { return open_files() <= idle_files; })) << open_files() << " " << idle_files;
}

TEST(ChangeFeed, WhatADeviceSendsDuringItsFeedIsServedAfterIt) {
  LimitsVaultHost h;
  auto watcher = h.watcher();
  ASSERT_NE(watcher, nullptr);
  DeviceClient phone(h.s->port);
  h.s->pair(phone);
  auto before = watcher->changes().receiver_count();
  phone.send(Opcode::Watch);
  phone.send(Opcode::Ping, "during");
  phone.send(Opcode::Stat, R"({"path":""})");
  ASSERT_TRUE(eventually([&] { return watcher->changes().receiver_count() > before; }));
  std::this_thread::sleep_for(100ms);
  notify_change(*watcher, Change::library_changed());
  EXPECT_EQ(phone.receive().body, R"({"change":{"kind":"library_changed"}})");
  auto token_hash = h.s->state().devices.registry.lock()->devices.at(0).token_hash;
  ASSERT_TRUE(set_device_writable(h.s->state(), token_hash, false));
  expect_error(phone.receive(), "unavailable", "the access of this device has changed; connect again");
  EXPECT_TRUE(phone.receive().ok());
  auto stat = phone.receive();
  EXPECT_TRUE(stat.ok()) << stat.body;
  EXPECT_TRUE(stat.body.starts_with(R"({"entry":{)")) << stat.body;
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());
}

namespace {

// The request id of a PairBegin reply.
std::string request_of(const Reply& began) {
  auto reply = pellix::json::read<PairBeginReply>(began.body);
  EXPECT_TRUE(reply.has_value()) << began.body;
  return reply ? reply->request : std::string();
}

std::string pair_begin_body(std::string_view name, std::string_view nonce = "") {
  return R"({"client_nonce":")" + (nonce.empty() ? random_nonce() : std::string(nonce)) + R"(","device_name":")" +
         std::string(name) + "\"}";
}

// Whether the connection still answers a Ping; a closed one throws.
bool answers(DeviceClient& device) {
  try {
    return device.call(Opcode::Ping).ok();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TEST(Admission, ConnectionsNotSignedInShareAQuarterAndTheOldestMakesRoom) {
  ConnectionOptions options;
  options.total_limit = 8;  // two places for connections that have not signed in
  options.unsigned_per_address_limit = 2;
  SharingHost s(config_without_pin(), options);

  // A third from one address closes that address's first; a third in all closes the first of all.
  DeviceClient a1(s.port, loopback_at(1));
  ASSERT_TRUE(answers(a1));
  DeviceClient a2(s.port, loopback_at(1));
  ASSERT_TRUE(answers(a2));
  DeviceClient b1(s.port, loopback_at(2));
  ASSERT_TRUE(answers(b1));
  EXPECT_TRUE(a1.closed_by_host());
  DeviceClient b2(s.port, loopback_at(3));
  ASSERT_TRUE(answers(b2));
  EXPECT_TRUE(a2.closed_by_host());
  EXPECT_TRUE(answers(b1));

  // Devices that sign in keep their places, six of them; a stranger is then let in by closing another
  // stranger, and a paired device by closing a stranger too.
  std::vector<std::unique_ptr<DeviceClient>> paired;
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) {
    paired.push_back(std::make_unique<DeviceClient>(s.port, loopback_at(10 + i)));
    tokens.push_back(paired.back()->pair_without_pin("Phone " + std::to_string(i)));
  }
  for (auto& device : paired) EXPECT_TRUE(answers(*device));
  DeviceClient stranger(s.port, loopback_at(4));
  EXPECT_TRUE(answers(stranger));
  paired.pop_back();
  ASSERT_TRUE(eventually([&] {
    try {
      DeviceClient back(s.port, loopback_at(15));
      return back.auth(tokens.back()).ok() && back.call(Opcode::List, R"({"path":""})").code() != "unauthenticated";
    } catch (const std::exception&) {
      return false;
    }
  }));
  // Every place held: six signed in and two strangers, the last of whom still answers.
  DeviceClient returning(s.port, loopback_at(15));
  EXPECT_TRUE(returning.auth(tokens.back()).ok());
  EXPECT_TRUE(answers(stranger) || answers(b2));
  for (auto& device : paired) EXPECT_TRUE(answers(*device));
}

TEST(Admission, ADeviceFromManyAddressesLeavesPlacesForAnotherDevicesSignIn) {
  ConnectionOptions options;
  options.total_limit = 16;
  options.per_device_limit = 4;
  LimitsVaultHost h(options);
  auto& s = *h.s;
  std::string phone_token, tablet_token;
  {
    DeviceClient phone(s.port, loopback_at(1));
    phone_token = phone.pair_without_pin("Phone");
    DeviceClient tablet(s.port, loopback_at(2));
    tablet_token = tablet.pair_without_pin("Tablet");
  }
  // The phone takes every place, from eight addresses.
  std::vector<std::unique_ptr<DeviceClient>> phone;
  for (int i = 0; i < 16; ++i) {
    phone.push_back(std::make_unique<DeviceClient>(s.port, loopback_at(10 + i % 8)));
    ASSERT_TRUE(phone.back()->auth(phone_token).ok()) << i;
  }
  // The tablet signs in and is served on connections of its own, and so does a newcomer; the phone's
  // own share of places stays.
  std::vector<std::unique_ptr<DeviceClient>> tablet;
  for (int i = 0; i < 3; ++i) {
    tablet.push_back(std::make_unique<DeviceClient>(s.port, loopback_at(3)));
    ASSERT_TRUE(tablet.back()->auth(tablet_token).ok()) << i;
    EXPECT_TRUE(tablet.back()->call(Opcode::List, R"({"path":""})").ok()) << i;
  }
  DeviceClient newcomer(s.port, loopback_at(4));
  newcomer.pair_without_pin("Laptop");
  EXPECT_TRUE(newcomer.call(Opcode::List, R"({"path":""})").ok());
  for (std::size_t i = 0; i < options.per_device_limit; ++i)
    EXPECT_TRUE(phone[i]->call(Opcode::List, R"({"path":""})").ok()) << i;
  for (auto& device : tablet) EXPECT_TRUE(device->call(Opcode::List, R"({"path":""})").ok());
}

TEST(Admission, WhenSignedInDevicesHoldEveryPlaceAStrangerIsRefused) {
  ConnectionOptions options;
  options.total_limit = 2;
  SharingHost s(config_without_pin(), options);
  clear_log();
  DeviceClient one(s.port, loopback_at(1));
  one.pair_without_pin("One");
  DeviceClient two(s.port, loopback_at(2));
  two.pair_without_pin("Two");
  EXPECT_TRUE(refused(s.port, loopback_at(3)));
  EXPECT_TRUE(eventually([] {
    return count_lines("warning", "refused a connection from 127.0.0.3: the host holds 2 connections, as many as it takes") == 1;
  }));
  EXPECT_TRUE(one.call(Opcode::Ping).ok());
  EXPECT_TRUE(two.call(Opcode::Ping).ok());
}

TEST(FrameDeadlines, AConnectionMustSignInSoonAfterItIsAcceptedWhateverItSends) {
  ConnectionOptions options;
  options.idle_timeout = 1s;
  options.frame_timeout = 300ms;
  SharingHost s(config_without_pin(), options);
  // The host counts from the accept, which comes after `since` and before the handshakes end.
  auto since = std::chrono::steady_clock::now();
  DeviceClient pinging(s.port);
  DeviceClient pairing(s.port);
  auto accepted_by = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - since < 60s) {
    closed = !answers(pinging);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - since, options.idle_timeout);
  // Once its time is up, a connection that sent nothing cannot sign in either.
  std::this_thread::sleep_until(accepted_by + options.idle_timeout);
  EXPECT_THROW(pairing.pair_without_pin(), std::exception);
  // A connection that signed in stays past the limit.
  DeviceClient phone(s.port);
  phone.pair_without_pin();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(answers(phone));
}

TEST(UnsignedMemory, BodiesBeforeSignInShareTheirRoomAndWaitForItWithinTheirDeadline) {
  ConnectionOptions options;
  options.frame_timeout = 1s;
  options.unsigned_body_limit = 1u << 20;
  SharingHost s(config_without_pin(), options);
  const std::string body(800u << 10, 'x');

  // One holds most of the room with a frame that never ends; the next waits and is served once the
  // first has been let go.
  DeviceClient holder(s.port, loopback_at(1));
  holder.send_raw(header_only(Opcode::Ping, body.size()) + "partial");
  std::this_thread::sleep_for(500ms);
  DeviceClient waiter(s.port, loopback_at(2));
  waiter.send(Opcode::Ping, body);
  EXPECT_TRUE(holder.closed_by_host());
  auto reply = waiter.receive();
  EXPECT_TRUE(reply.ok());

  // A frame larger than the room never gets it: its connection is closed at its deadline.
  DeviceClient too_large(s.port, loopback_at(3));
  too_large.send(Opcode::Ping, std::string(2u << 20, 'y'));
  EXPECT_TRUE(too_large.closed_by_host());
  // Once signed in, the same frame is served.
  DeviceClient phone(s.port, loopback_at(4));
  phone.pair_without_pin();
  EXPECT_TRUE(phone.call(Opcode::Ping, std::string(2u << 20, 'y')).ok());
  // And a device's own large frame before sign-in passes when the room is free.
  DeviceClient newcomer(s.port, loopback_at(5));
  EXPECT_TRUE(newcomer.call(Opcode::Ping, body).ok());
}

TEST(UnsignedMemory, WhatIsKeptOfGreetingsAndPairingRequestsIsCut) {
  SharingHost s(fresh_config());
  DeviceClient device(s.port);
  const std::string name(1u << 20, 'n');
  ASSERT_TRUE(device.call(Opcode::Hello, R"({"protocol":3,"device_name":")" + name + "\"}").ok());
  // PairBegin without a name of its own takes the greeting's.
  auto began = device.call(Opcode::PairBegin, R"({"client_nonce":")" + random_nonce() + std::string(1u << 20, 'f') + "\"}");
  ASSERT_TRUE(began.ok()) << began.body;
  auto pending = pending_pairings(s.state());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].device_name, std::string(64, 'n'));
  EXPECT_EQ(pending[0].client_nonce.size(), 65u);
  // The proof over the whole nonce cannot hold, and counts as a wrong PIN as it always did.
  auto finished = device.call(Opcode::PairFinish, R"({"request":")" + request_of(began) + R"(","proof":")" +
                                                      random_nonce() + "\"}");
  expect_error(finished, "pairing_refused", "that PIN is not right");
}

TEST(ProofChecks, WrongPinsDoNotSlowAPairedDevicesRequests) {
  // The checks take as long as the program's.
  LimitsVaultHost h({}, HostOptions{}.pin_proof_iterations_for_test);
  auto& s = *h.s;
  {
    auto registry = s.state().devices.registry.lock();
    registry->require_pin = true;
  }
  DeviceClient phone(s.port);
  s.pair(phone);
  // Eight requests from eight addresses, each sent five wrong proofs at once from its own address.
  std::vector<std::unique_ptr<DeviceClient>> guessers;
  std::vector<std::string> requests;
  for (int i = 0; i < 8; ++i) {
    DeviceClient opener(s.port, loopback_at(20 + i));
    requests.push_back(request_of(opener.call(Opcode::PairBegin, pair_begin_body("Guesser " + std::to_string(i)))));
  }
  // A guess waits behind at most the queue of checks, but a machine busy with other work can stretch
  // that queue past a client's usual patience; the bound here is only for a host that never answers.
  for (int i = 0; i < 40; ++i)
    guessers.push_back(std::make_unique<DeviceClient>(s.port, loopback_at(20 + i % 8), std::chrono::seconds(300)));
  std::vector<std::thread> threads;
  std::vector<Reply> replies(guessers.size());
  std::vector<std::chrono::steady_clock::time_point> answered(guessers.size());
  for (std::size_t i = 0; i < guessers.size(); ++i) {
    threads.emplace_back([&, i] {
      replies[i] = guessers[i]->call(Opcode::PairFinish, R"({"request":")" + requests[i % 8] + R"(","proof":")" +
                                                             random_nonce() + "\"}");
      answered[i] = std::chrono::steady_clock::now();
    });
  }
  std::this_thread::sleep_for(50ms);
  auto list_sent = std::chrono::steady_clock::now();
  auto listed = phone.call(Opcode::List, R"({"path":""})");
  auto list_took = std::chrono::steady_clock::now() - list_sent;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(listed.ok()) << listed.body;
  // Against the proofs of the same run, which a busy machine slows as much: a List that waited behind
  // them takes about as long as they still took, one that did not a small part of it.
  auto proofs_took = *std::max_element(answered.begin(), answered.end()) - list_sent;
  EXPECT_LT(list_took * 4, proofs_took) << "the List took " << std::chrono::duration<double>(list_took).count()
                                        << " s, the proofs after it " << std::chrono::duration<double>(proofs_took).count()
                                        << " s: it waited for the proof checks";

  // A proof that found the queue full was not counted: the wrong proofs counted are fewer than sent,
  // and a request survives until its fifth counted one.
  std::size_t counted = 0;
  for (const auto& entry : s.state().devices.registry.lock()->wrong_proofs) counted += entry.times.size();
  EXPECT_LT(counted, 40u);
  std::size_t removed = 0;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.code(), "pairing_refused") << reply.body;
    removed += reply.message() == "too many wrong PINs. Try connecting again for a new one.";
  }
  EXPECT_EQ(pending_pairings(s.state()).size(), 8 - removed);
}

TEST(LogLines, DeviceTextInALogLineIsCut) {
  SharingHost s(fresh_config());
  clear_log();
  DeviceClient device(s.port);
  const std::string name(3u << 20, 'n');
  // The reader quotes the value it could not take: the device hears it whole, the log a cut of it.
  auto greeting = device.call(Opcode::Hello, R"({"protocol":")" + name + "\"}");
  EXPECT_EQ(greeting.code(), "bad_request");
  EXPECT_TRUE(greeting.message().starts_with("request did not parse: invalid type: string \"nnnn")) << greeting.message().substr(0, 200);
  EXPECT_GT(greeting.message().size(), name.size());
  expect_error(device.call(Opcode::List, R"({"path":")" + name + "\"}"), "unauthenticated",
               "present a device token first");
  ASSERT_TRUE(eventually([] {
    for (const auto& l : log_lines())
      if (l.text.starts_with("Hello failed: ")) return true;
    return false;
  }));
  for (const auto& l : log_lines()) {
    EXPECT_LE(l.text.size(), 1024u) << l.text.substr(0, 200);
    if (l.text.starts_with("Hello failed: ")) {
      EXPECT_TRUE(l.text.ends_with(" bytes)")) << l.text;
    }
  }
  EXPECT_EQ(log_cut(std::string(600, 'a')), std::string(512, 'a') + "… (600 bytes)");
  EXPECT_EQ(log_cut(std::string(510, 'a') + "é"), std::string(510, 'a') + "é");
  EXPECT_EQ(log_cut(std::string(511, 'a') + "éé"), std::string(511, 'a') + "… (515 bytes)");
}

TEST(ChangeFeed, ADeviceSendingMoreThanIsKeptDuringItsFeedIsLetGo) {
  LimitsVaultHost h;
  auto watcher = h.watcher();
  ASSERT_NE(watcher, nullptr);
  clear_log();
  DeviceClient phone(h.s->port);
  h.s->pair(phone);
  const auto before = watcher->changes().receiver_count();
  phone.send(Opcode::Watch);
  ASSERT_TRUE(eventually([&] { return watcher->changes().receiver_count() > before; }));
  // Past the first 64 KiB a read is still outstanding: the host hears the rest and ends the connection,
  // maybe before the last of it is sent.
  try {
    for (int i = 0; i < 20; ++i) phone.send(Opcode::Ping, std::string(4096, 'p'));
  } catch (const std::system_error&) {
  }
  EXPECT_TRUE(phone.closed_by_host());
  EXPECT_TRUE(eventually([&] { return watcher->changes().receiver_count() == before; }));
  EXPECT_TRUE(eventually([] { return count_lines("debug", "a change feed ended: its device sent more than 64 KiB while it ran") == 1; }));
}

// ---- A host with a desktop's open-file limit, in a process of its own ----

namespace {
constexpr rlim_t desktop_open_files = 1024;
}  // namespace

// The host of HostProcess below: the soft limit of open files lowered to 1,024 before it starts (or
// set as told), the connection limits as the program has them, the time limits shortened.
TEST(HostProcess, ServesAsTheChildOfAnotherTest) {
  const char* vault = std::getenv("PELLIX_HOST_CHILD_VAULT");
  if (!vault) GTEST_SKIP() << "runs only as the child of another test";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = desktop_open_files;
  // A PC that lets the host keep every connection it may hold.
  if (auto files = std::getenv("PELLIX_HOST_CHILD_OPEN_FILES")) limit.rlim_cur = std::stoul(files);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ConnectionOptions options;
  options.handshake_timeout = 5s;
  options.frame_timeout = 10s;
  options.idle_timeout = 20s;
  options.stall_timeout = 10s;
  if (auto stall = std::getenv("PELLIX_HOST_CHILD_STALL")) options.stall_timeout = std::chrono::seconds(std::stoul(stall));
  if (auto look = std::getenv("PELLIX_HOST_CHILD_LOOK_MS"))
    options.device_look_interval = std::chrono::milliseconds(std::stoul(look));
  auto config = config_without_pin();
  config.vault_path = vault;
  // Converts with what the machine has when told to, else not at all.
  std::optional<ConverterSetup> converter = ConverterSetup{};
  if (std::getenv("PELLIX_HOST_CHILD_CONVERTS")) {
    Runtime search(1, 1);
    Converter found("/nonexistent/pellix-data");
    converter = run(search, converter_setup(found));
  }
  RuntimeThreads threads;
  // As many workers as processors, as the program runs: some races show only with that many.
  if (std::getenv("PELLIX_HOST_CHILD_PROCESSORS")) threads = {0, 0};
  if (auto blocking = std::getenv("PELLIX_HOST_CHILD_BLOCKING")) threads.blocking = std::stoul(blocking);
  SharingHost s(std::move(config), options, std::move(converter), threads);
  if (auto at_once = std::getenv("PELLIX_HOST_CHILD_CONVERTS"))
    set_conversion_limit(s.state().converter, static_cast<std::uint32_t>(std::stoul(at_once)));
  // What the host's picture work holds, told to the parent as it changes.
  std::jthread pictures;
  if (const char* told = std::getenv("PELLIX_HOST_CHILD_PICTURES"))
    pictures = std::jthread([&s, file = fs::path(told)](std::stop_token stop) {
      auto& library = s.state().library;
      std::string last;
      while (!stop.stop_requested()) {
        std::string now = fmt::format("{} {} {}\n", thumbnails_at_once - library.thumbnail_permits.available(),
                                      library.thumbnail_permits.waiting(), library.thumbnail_work.waiting());
        if (now != last) {
          write_picture_work(file, now);
          last = std::move(now);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  auto port = std::to_string(s.port) + "\n";
  ASSERT_EQ(::write(3, port.data(), port.size()), static_cast<ssize_t>(port.size()));
  ::close(3);
  // Serves until the parent lets go of the other end.
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

namespace {

// The most files the host held open while it was watched, and since the last restart.
class PeakOfOpenFiles {
public:
  explicit PeakOfOpenFiles(const HostProcess& host) : thread_([this, &host] {
      while (!stop_) {
        auto now = host.open_files();
        peak_ = std::max(peak_.load(), now);
        highest_ = std::max(highest_.load(), now);
        std::this_thread::sleep_for(5ms);
      }
    }) {}
  ~PeakOfOpenFiles() {
    stop_ = true;
    thread_.join();
  }
  std::size_t peak() const { return peak_; }
  std::size_t highest() const { return highest_; }
  void restart() { peak_ = 0; }

private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> peak_ = 0;
  std::atomic<std::size_t> highest_ = 0;
  std::thread thread_;
};

// The host's connections on `port` the kernel still holds with bytes to send after the host closed
// them: FIN-WAIT-1, the FIN behind what the device has not taken.
std::size_t closed_with_bytes_queued(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const auto local = fmt::format(":{:04X}", port);
  std::size_t n = 0;
  for (std::string slot, from, to, state; table >> slot >> from >> to >> state && std::getline(table, line);)
    n += from.ends_with(local) && state == "04";
  return n;
}

// The devices live in this process and need more descriptors than the host may have: the soft limit
// is raised to the hard one (8,192 where there is none). False when the hard limit is under 4,096.
bool room_for_many_devices() {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) return false;
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 8192 : own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

fs::path empty_vault(const TempDir& files) {
  auto vault = files.path / "Media";
  fs::create_directories(vault);
  return vault;
}

// A host in a process of its own, sharing an empty vault in a temporary folder.
struct ChildHost {
  TempDir files;
  HostProcess host{empty_vault(files)};
};

}  // namespace

TEST(HostLimits, ADesktopsOpenFilesOutlastStalledFramesLeftUploadsAndClosedFeeds) {
  if (!room_for_many_devices()) GTEST_SKIP() << "needs 4,096 open files for the devices";
  ChildHost child;
  auto& host = child.host;
  PeakOfOpenFiles peak(host);
  const auto idle = host.open_files();
  auto released = [&] { return eventually([&] { return host.open_files() <= idle + 4; }, 60s); };
  auto served_at_once = [&](int address) {
    DeviceClient device(host.port, loopback_at(address));
    if (!device.call(Opcode::Ping).ok()) return false;
    device.pair_without_pin("Newcomer");
    return device.call(Opcode::List, R"({"path":""})").ok();
  };
  const std::string stall = header_only(Opcode::Ping, 60u << 20);

  // 1,100 stalled frames from one address hold 64 connections at most; a device elsewhere is served
  // meanwhile. (On a slow machine the first ones are let go while the last ones come.)
  peak.restart();
  {
    std::vector<std::unique_ptr<DeviceClient>> stalled;
    for (int i = 0; i < 1100; ++i) {
      try {
        auto device = std::make_unique<DeviceClient>(host.port, loopback_at(1), 10s);
        device->send_raw(stall);
        stalled.push_back(std::move(device));
      } catch (const std::exception&) {
      }
    }
    EXPECT_LE(peak.peak(), idle + connections_per_address + 8);
    EXPECT_TRUE(served_at_once(2));
    EXPECT_TRUE(released());
  }
  EXPECT_TRUE(served_at_once(1));

  // 1,100 stalled frames from many addresses: the host holds as many as its share of the limit lets.
  peak.restart();
  {
    std::vector<std::unique_ptr<DeviceClient>> stalled;
    for (int i = 0; i < 1100; ++i) {
      try {
        auto device = std::make_unique<DeviceClient>(host.port, loopback_at(10 + i % 20), 10s);
        device->send_raw(stall);
        stalled.push_back(std::move(device));
      } catch (const std::exception&) {
      }
    }
    EXPECT_LE(peak.peak(), idle + default_connection_limit(desktop_open_files) + 8);
    EXPECT_TRUE(released());
  }
  EXPECT_TRUE(served_at_once(3));

  // 1,100 uploads begun by a device that then leaves.
  {
    DeviceClient writer(host.port, loopback_at(4));
    writer.pair_without_pin("Writer");
    std::size_t accepted = 0;
    for (int batch = 0; batch < 11; ++batch) {
      for (int i = 0; i < 100; ++i)
        writer.send(Opcode::WriteBegin, write_begin("u" + std::to_string(batch * 100 + i) + ".bin"));
      for (int i = 0; i < 100; ++i) accepted += writer.receive().ok();
    }
    EXPECT_EQ(accepted, uploads_per_device);
  }
  EXPECT_TRUE(released());
  EXPECT_TRUE(served_at_once(5));

  // 50 change feeds whose devices close their connections.
  {
    std::vector<std::unique_ptr<DeviceClient>> watching;
    for (int i = 0; i < 50; ++i) {
      watching.push_back(std::make_unique<DeviceClient>(host.port, loopback_at(6)));
      watching.back()->pair_without_pin("Watcher");
      watching.back()->send(Opcode::Watch);
    }
  }
  EXPECT_TRUE(released());
  EXPECT_TRUE(served_at_once(7));
  EXPECT_LT(peak.highest(), desktop_open_files);
}

TEST(HostLimits, StrangersFromManyAddressesLeaveRoomForPairedAndNewDevices) {
  if (!room_for_many_devices()) GTEST_SKIP() << "needs 4,096 open files for the devices";
  ChildHost child;
  auto& host = child.host;
  std::string token;
  {
    DeviceClient phone(host.port, loopback_at(100));
    token = phone.pair_without_pin("Phone");
  }
  // Fourteen addresses open every connection they may and keep each busy; those past their share are
  // let go as newer ones come.
  std::vector<std::unique_ptr<DeviceClient>> strangers;
  for (int address = 0; address < 14; ++address) {
    for (int i = 0; i < 64; ++i) {
      try {
        auto device = std::make_unique<DeviceClient>(host.port, loopback_at(30 + address), 10s);
        // Answered before the next comes, so no reply waits unread on a connection later let go.
        if (device->call(Opcode::Ping).ok()) strangers.push_back(std::move(device));
      } catch (const std::exception&) {
      }
    }
  }
  std::size_t answering = 0;
  for (auto& device : strangers) answering += answers(*device);
  EXPECT_LE(answering, 14 * unsigned_connections_per_address);
  EXPECT_GT(answering, 0u);

  DeviceClient phone(host.port, loopback_at(100));
  EXPECT_TRUE(phone.auth(token).ok());
  EXPECT_TRUE(phone.call(Opcode::List, R"({"path":""})").ok());
  DeviceClient newcomer(host.port, loopback_at(101));
  EXPECT_TRUE(newcomer.call(Opcode::Hello, R"({"protocol":3,"device_name":"Tablet"})").ok());
  newcomer.pair_without_pin("Tablet");
  EXPECT_TRUE(newcomer.call(Opcode::List, R"({"path":""})").ok());
}

namespace {

sockaddr_in ipv4(const asio::ip::address& address, std::uint16_t port = 0) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(address.to_v4().to_uint());
  return at;
}

// A TCP connection from `from` to the host on loopback; -1 when it could not be made.
int connect_from(const asio::ip::address& from, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto local = ipv4(from);
  auto host = ipv4(asio::ip::make_address("127.0.0.1"), port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Signed-in connections by the thousand, a descriptor each (a DeviceClient keeps four): blocking TLS
// whose reads and writes give up after a while, used only to sign in and then kept open.
class SignedInCrowd {
public:
  SignedInCrowd() : tls_(SSL_CTX_new(TLS_client_method())) {}
  SignedInCrowd(const SignedInCrowd&) = delete;
  SignedInCrowd& operator=(const SignedInCrowd&) = delete;
  ~SignedInCrowd() {
    for (auto [ssl, fd] : held_) {
      SSL_free(ssl);
      ::close(fd);
    }
    SSL_CTX_free(tls_);
  }

  // One more connection from `from`, signed in with `token`; false when the host would not have it.
  bool add(std::uint16_t port, const asio::ip::address& from, std::string_view token) {
    int fd = connect_from(from, port);
    if (fd < 0) return false;
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    SSL* ssl = SSL_new(tls_);
    auto body = pellix::json::write(AuthRequest{std::string(token)});
    std::string frame = header_only(Opcode::Auth, static_cast<std::uint32_t>(body.size())) + body;
    unsigned char header[9];
    bool signed_in = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
                     SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size()) &&
                     read_whole(ssl, header, sizeof header) && header[0] == 0;
    if (signed_in) {
      std::uint64_t length = 0;
      for (int i = 0; i < 8; ++i) length |= std::uint64_t(header[1 + i]) << (8 * i);
      std::string reply(length, '\0');
      signed_in = read_whole(ssl, reply.data(), reply.size());
    }
    if (!signed_in) {
      SSL_free(ssl);
      ::close(fd);
      return false;
    }
    held_.emplace_back(ssl, fd);
    return true;
  }
  std::size_t size() const { return held_.size(); }

private:
  static bool read_whole(SSL* ssl, void* into, std::size_t size) {
    for (std::size_t have = 0; have < size;) {
      int n = SSL_read(ssl, static_cast<char*>(into) + have, static_cast<int>(size - have));
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

  SSL_CTX* tls_;
  std::vector<std::pair<SSL*, int>> held_;
};

}  // namespace

TEST(HostLimits, AStrangersConnectLoopOnAFullHostCostsNoDeviceItsSignIn) {
  if (!room_for_many_devices()) GTEST_SKIP() << "needs 4,096 open files for the devices";
  TempDir files;
  // Open files enough for the most connections the host ever holds.
  HostProcess host(empty_vault(files), 0, std::nullopt, {"PELLIX_HOST_CHILD_OPEN_FILES=4096"});
  std::string phone_token, tablet_token;
  {
    DeviceClient phone(host.port, loopback_at(1));
    phone_token = phone.pair_without_pin("Phone");
    DeviceClient tablet(host.port, loopback_at(2));
    tablet_token = tablet.pair_without_pin("Tablet");
  }
  // The phone holds every place, from 32 addresses: its share and the rest spare.
  constexpr int addresses = static_cast<int>(most_connections / connections_per_address);
  constexpr int filling = 4;
  std::vector<std::unique_ptr<SignedInCrowd>> phone;
  std::vector<std::thread> threads;
  for (int t = 0; t < filling; ++t) {
    phone.push_back(std::make_unique<SignedInCrowd>());
    threads.emplace_back([&, crowd = phone.back().get(), t] {
      for (int a = t; a < addresses; a += filling)
        for (std::size_t i = 0; i < connections_per_address; ++i) crowd->add(host.port, loopback_at(10 + a), phone_token);
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t held = 0;
  for (const auto& crowd : phone) held += crowd->size();
  ASSERT_EQ(held, most_connections);

  // A stranger connects again and again and never sends a byte.
  std::atomic<bool> stop = false;
  std::atomic<int> connects = 0;
  std::thread stranger([&] {
    while (!stop) {
      if (int fd = connect_from(loopback_at(200), host.port); fd >= 0) {
        ++connects;
        ::close(fd);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return connects > 100; }, 60s));
  // Meanwhile the tablet signs in on fresh connections, each closed at once by a stranger's connect
  // when those still signing in are let go before the phone's spare places.
  int signed_in = 0;
  for (int round = 0; round < 10; ++round) {
    try {
      DeviceClient tablet(host.port, loopback_at(3));
      signed_in += tablet.auth(tablet_token).ok() && tablet.call(Opcode::List, R"({"path":""})").ok();
    } catch (const std::exception&) {
    }
  }
  stop = true;
  stranger.join();
  EXPECT_GE(signed_in, 9) << "of 10 sign-ins, while the stranger connected " << connects << " times";
}

TEST(HostLimits, GreetingsAndPairingRequestsOfManyMegabytesLeaveTheHostSmall) {
  ChildHost child;
  auto& host = child.host;
  const std::string large(32u << 20, 'f');
  // One large greeting first, on a connection that ends: what a first large body costs the process
  // once is not what it keeps for each.
  {
    DeviceClient warm(host.port, loopback_at(39));
    ASSERT_TRUE(warm.call(Opcode::Hello, R"({"protocol":3,"device_name":")" + large + "\"}").ok());
  }
  const auto before = host.resident_bytes();
  // Sixteen greetings kept open, then eight pairing requests kept pending.
  std::vector<std::unique_ptr<DeviceClient>> greeted;
  for (int i = 0; i < 16; ++i) {
    greeted.push_back(std::make_unique<DeviceClient>(host.port, loopback_at(40 + i / 8)));
    EXPECT_TRUE(greeted.back()->call(Opcode::Hello, R"({"protocol":3,"device_name":")" + large + "\"}").ok());
  }
  for (int i = 0; i < 8; ++i) {
    DeviceClient device(host.port, loopback_at(50 + i / 2));
    auto began = device.call(Opcode::PairBegin, R"({"device_name":"Phone","client_nonce":")" + large + "\"}");
    EXPECT_TRUE(began.ok()) << began.body.substr(0, 200);
  }
  const auto after = host.resident_bytes();
  EXPECT_LT(after, before + (100u << 20)) << "grew from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
}

namespace {

// A vault holding one file of random bytes, larger than loopback's socket buffers hold, so that a
// reply of it is still going out when its device lets go; random, so that compressing it keeps it so.
fs::path vault_with_large_file(const TempDir& files) {
  auto vault = empty_vault(files);
  auto bytes = pellix::testing::random_bytes(8u << 20);
  std::ofstream(vault / "large.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return vault;
}

struct ChildHostWithLargeFile {
  TempDir files;
  HostProcess host{vault_with_large_file(files)};
};

}  // namespace

TEST(HostLimits, ADeviceThatLetsGoOfAReplyPartWayGivesItsConnectionBack) {
  ChildHostWithLargeFile child;
  auto& host = child.host;
  std::string token;
  {
    DeviceClient phone(host.port, loopback_at(1));
    token = phone.pair_without_pin("Phone");
  }
  struct Request {
    Opcode kind;
    std::string body;
  };
  const Request requests[] = {
      {Opcode::Read, R"({"path":"large.bin","offset":0,"length":8388608})"},
      {Opcode::ReadBatch, R"({"paths":["large.bin"],"accept_compression":false})"},
      {Opcode::ReadBatch, R"({"paths":["large.bin"],"accept_compression":true})"},
  };
  // Part of the reply's header, or its header and part of its body.
  const std::size_t read_before_drop[] = {4, 9 + (64u << 10)};
  auto served = [&] {
    DeviceClient phone(host.port, loopback_at(1));
    return phone.auth(token).ok() && phone.call(Opcode::List, R"({"path":""})").ok();
  };
  // One of each first, so that what the host keeps for good (pools, the first large buffers) is in.
  for (const auto& request : requests) {
    DeviceClient phone(host.port, loopback_at(1));
    ASSERT_TRUE(phone.auth(token).ok());
    ASSERT_TRUE(phone.call(request.kind, request.body).ok());
  }
  const auto idle = host.open_files();
  const auto before = host.resident_bytes();

  using Drop = DeviceClient::Drop;
  for (auto how : {Drop::close, Drop::reset, Drop::half_close}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Half-closed devices keep their sockets until the round ends; the host must let go of them anyway.
    std::vector<std::unique_ptr<DeviceClient>> kept;
    for (int i = 0; i < 100; ++i) {
      auto device = std::make_unique<DeviceClient>(host.port, loopback_at(1));
      ASSERT_TRUE(device->auth(token).ok());
      const auto& request = requests[i % std::size(requests)];
      device->send(request.kind, request.body);
      device->skip(read_before_drop[(i / std::size(requests)) % std::size(read_before_drop)]);
      device->drop(how);
      if (how == Drop::half_close) kept.push_back(std::move(device));
    }
    // Every connection is given back: a held one keeps its descriptor, and 64 of them its address.
    EXPECT_TRUE(eventually([&] { return host.open_files() <= idle + 4; }, 30s))
        << host.open_files() << " descriptors open, " << idle << " before";
    EXPECT_TRUE(served());
  }
  // A held Read keeps 9 MiB, a held batch its whole archive.
  const auto after = host.resident_bytes();
  EXPECT_LT(after, before + (64u << 20)) << "grew from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
}

// Paths far longer than any share path: each update is refused before the store holds it, so neither the
// host nor the store file grows, and the viewer's list is as it was.
TEST(HostLimits, ProgressUpdatesWithPathsLongerThanASharePathAreRefusedAndKeptNowhere) {
  TempDir files;
  const auto host_files = files.path / "host";
  fs::create_directories(host_files);
  HostProcess host(empty_vault(files), 0, std::nullopt, {"TMPDIR=" + host_files.string()});
  std::string token;
  {
    DeviceClient pairing(host.port, loopback_at(1));
    token = pairing.pair_without_pin("Phone");
  }
  DeviceClient phone(host.port, loopback_at(1));
  ASSERT_TRUE(phone.auth(token).ok());
  auto update = [&](const std::string& path) {
    return phone.call(Opcode::Progress,
                      fmt::format(R"({{"update":{{"path":"{}","fraction":0.5,"updatedAt":0}}}})", path));
  };
  auto listed = update("Films/Heat.mkv");
  ASSERT_TRUE(listed.ok()) << listed.body;
  auto store_bytes = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(host_files))
      if (entry.path().filename().string().starts_with("watched-")) bytes += entry.file_size();
    return bytes;
  };
  const auto stored = store_bytes();
  ASSERT_GT(stored, 0u);
  // One refusal first: what the first large body costs the process once is not what it keeps.
  const std::string path(8u << 20, 'a');
  ASSERT_EQ(update(path).code(), "denied");
  const auto before = host.resident_bytes();
  for (int i = 0; i < 8; ++i) {
    auto refused = update(path);
    EXPECT_EQ(refused.code(), "denied");
    EXPECT_TRUE(refused.message() == "path escapes the share root: " + path + ": too long");
  }
  EXPECT_EQ(phone.call(Opcode::Progress, "{}").body, listed.body);
  EXPECT_EQ(store_bytes(), stored);
  const auto after = host.resident_bytes();
  EXPECT_LT(after, before + (32u << 20)) << "grew from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
}

TEST(HostLimits, HeadersAloneFromStrangersHoldUpNoSignIn) {
  ChildHost child;
  auto& host = child.host;
  std::string token;
  {
    DeviceClient phone(host.port, loopback_at(100));
    token = phone.pair_without_pin("Phone");
  }
  // Twelve strangers from four addresses, each with one header that declares the largest body and
  // nothing after it, connecting again whenever they are let go.
  std::atomic<bool> stop = false;
  std::atomic<int> in_place = 0;
  std::vector<std::thread> strangers;
  for (int i = 0; i < 12; ++i) {
    strangers.emplace_back([&, address = 60 + i % 4] {
      bool counted = false;
      while (!stop) {
        try {
          DeviceClient stranger(host.port, loopback_at(address), 1s);
          stranger.send_raw(header_only(Opcode::Hello, max_request_body_bytes));
          if (!std::exchange(counted, true)) ++in_place;
          while (!stop && !stranger.closed_by_host()) {
          }
        } catch (const std::exception&) {
          std::this_thread::sleep_for(50ms);  // refused: not at once again
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return in_place == 12; }, 60s));
  // Waiting for room would mean waiting for a stranger's frame deadline or the request's own, 10 s in
  // the host's process; a request that is answered is answered within a fraction of that even on a
  // busy machine.
  constexpr auto answered_within = 4s;
  auto timed = [](auto request) {
    auto start = std::chrono::steady_clock::now();
    Reply reply;
    try {
      reply = request();
    } catch (const std::exception& e) {
      reply.status = 1;
      reply.body = e.what();
    }
    return std::pair{reply, std::chrono::steady_clock::now() - start};
  };
  for (int round = 0; round < 4; ++round) {
    DeviceClient phone(host.port, loopback_at(100));
    auto [signed_in, auth_took] = timed([&] { return phone.auth(token); });
    EXPECT_TRUE(signed_in.ok()) << signed_in.body;
    EXPECT_LT(auth_took, answered_within);
    DeviceClient newcomer(host.port, loopback_at(101));
    auto [greeted, hello_took] = timed([&] { return newcomer.call(Opcode::Hello, R"({"protocol":3,"device_name":"Tablet"})"); });
    EXPECT_TRUE(greeted.ok()) << greeted.body;
    EXPECT_LT(hello_took, answered_within);
  }
  stop = true;
  for (auto& t : strangers) t.join();
}

namespace {

// The bytes of a plain stream of files of these sizes under these names.
std::uint64_t plain_stream_bytes(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  std::uint64_t bytes = 12 + 1;
  for (const auto& [name, size] : files) bytes += 1 + 2 + name.size() + 8 + 8 + size;
  return bytes;
}

std::string plain_batch(const std::vector<std::string>& paths) {
  std::string body = R"({"accept_compression":false,"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) body += (i ? ",\"" : "\"") + paths[i] + "\"";
  return body + "]}";
}

}  // namespace

TEST(HostLimits, ArchivesHeldForSlowDevicesStayWithinTheirRoomAndABatchThatFindsNoneIsRefused) {
  TempDir files;
  const auto vault = empty_vault(files);
  // Sparse: the host reads zeros it holds as it would any file's bytes.
  constexpr std::uint64_t big = 48u << 20;
  constexpr std::uint64_t whole = 63u << 20;
  for (auto [name, size] : {std::pair{"big.bin", big}, std::pair{"whole.bin", whole}}) {
    std::ofstream(vault / name).close();
    fs::resize_file(vault / name, size);
  }
  // Its slow devices stay slow for the whole test, never stalled long enough to be let go.
  HostProcess host(vault, 0, std::chrono::seconds(3600));
  std::string token;
  {
    DeviceClient device(host.port, loopback_at(60));
    token = device.pair_without_pin("Phone");
  }
  auto signed_in = [&](int address) {
    auto device = std::make_unique<DeviceClient>(host.port, loopback_at(address));
    EXPECT_TRUE(device->auth(token).ok());
    return device;
  };

  // Alone on the host, a batch near the total limit is served whole.
  {
    auto device = signed_in(61);
    auto reply = device->call(Opcode::ReadBatch, plain_batch({"whole.bin", "whole.bin", "whole.bin", "whole.bin"}));
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(reply.body.size(), plain_stream_bytes({{"whole.bin", whole}, {"whole.bin", whole}, {"whole.bin", whole},
                                                     {"whole.bin", whole}}));
  }
  const auto idle = host.resident_bytes();

  // Twenty devices ask for a batch each and read no further than its first bytes.
  const std::string slow_batch = plain_batch({"big.bin", "big.bin"});
  const std::uint64_t stream = plain_stream_bytes({{"big.bin", big}, {"big.bin", big}});
  const std::uint64_t charge = archive_build_charge({stream, big}, 0);
  const std::string busy = "this host is busy with other folder downloads right now; try again shortly";
  std::vector<std::unique_ptr<DeviceClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(signed_in(62 + i % 4));
    slow.back()->send(Opcode::ReadBatch, slow_batch);
  }
  std::size_t held = 0;
  auto held_or_refused = [&](DeviceClient& device) {
    auto [reply, length] = device.receive_start();
    if (reply.ok()) {
      EXPECT_EQ(length, stream);
      ++held;
    } else {
      EXPECT_EQ(reply.code(), "unavailable");
      EXPECT_EQ(reply.message(), busy);
    }
  };
  for (auto& device : slow) held_or_refused(*device);
  EXPECT_GE(held, 1u);
  // Those refused while others were still being built leave room; more slow devices fill the device's
  // part of it.
  while (held * stream + charge <= most_for_one_device(archive_memory_budget) && slow.size() < 40) {
    slow.push_back(signed_in(62 + static_cast<int>(slow.size() % 4)));
    slow.back()->send(Opcode::ReadBatch, slow_batch);
    held_or_refused(*slow.back());
  }
  EXPECT_LE(held * stream, archive_memory_budget);
  const auto loaded = host.resident_bytes();
  EXPECT_LT(loaded, idle + archive_memory_budget + (64u << 20))
      << "grew from " << (idle >> 20) << " MiB to " << (loaded >> 20) << " MiB";

  // Once its part is full, one more waits its time and is told the host is busy.
  auto late = signed_in(70);
  auto refused = late->call(Opcode::ReadBatch, slow_batch);
  EXPECT_EQ(refused.code(), "unavailable");
  EXPECT_EQ(refused.message(), busy);
  EXPECT_TRUE(late->call(Opcode::List, R"({"path":""})").ok());
}

TEST(HostLimits, ConvertStreamsDroppedUnreadGiveTheirConnectionsBackAndTheAddressIsServed) {
  TempDir files;
  const auto vault = empty_vault(files);
  // Long enough that no conversion ends by itself before its device drops it.
  make_video(vault / "clip.mkv", "320x240", 300);
  constexpr int players = 4;
  // The host looks for a stream's device every millisecond, so that a stream's end often finds the
  // look's wait over and its next not yet begun.
  HostProcess host(vault, players, std::nullopt, {"PELLIX_HOST_CHILD_LOOK_MS=1", "PELLIX_HOST_CHILD_PROCESSORS=1"});
  std::vector<std::string> tokens;
  for (int i = 0; i < players; ++i) {
    DeviceClient tv(host.port, loopback_at(1));
    tokens.push_back(tv.pair_without_pin("TV " + std::to_string(i)));
  }
  const auto idle = host.open_files();
  const auto idle_sockets = host.open_sockets();
  // 140 streams from one address, more than it may hold at once, each dropped unread a fifth of a
  // second or a second after its reply, or once its output has filled the link: closed (a reset, for
  // the frames left unread), reset, or only shut on the device's side with the socket kept. With a
  // worker per processor, a write after the stream's failed write kept a few of them for good in
  // every run of these rounds, where two workers kept none in most.
  enum class When { soon, after_a_second, link_full };
  constexpr When moments[] = {When::soon, When::after_a_second, When::link_full};
  constexpr DeviceClient::Drop hows[] = {DeviceClient::Drop::close, DeviceClient::Drop::reset,
                                         DeviceClient::Drop::half_close};
  constexpr int drops = 140;
  std::atomic<int> next = 0;
  std::vector<std::unique_ptr<DeviceClient>> kept[players];
  std::vector<std::thread> threads;
  for (int p = 0; p < players; ++p) {
    threads.emplace_back([&, p] {
      for (int i = next++; i < drops; i = next++) {
        const auto when = moments[i % 3];
        auto tv = std::make_unique<DeviceClient>(host.port, loopback_at(1));
        // A link that fills within a second or two, instead of the tens of megabytes loopback takes.
        if (when == When::link_full) tv->limit_receive_buffer(256 << 10);
        ASSERT_TRUE(tv->auth(tokens[p]).ok());
        auto started = tv->call(Opcode::Convert, R"({"path":"clip.mkv"})");
        ASSERT_TRUE(started.ok()) << started.body;
        if (when == When::soon) std::this_thread::sleep_for(200ms);
        if (when == When::after_a_second) std::this_thread::sleep_for(1s);
        if (when == When::link_full) {
          // Full once what waits for the device stops growing; a stream that sends nothing is a
          // fault of its own, and this waits for it no longer than a stream takes to fill the link.
          std::size_t before = 0, now = 0;
          for (int look = 0; look < 150 && (now == 0 || now != before); ++look) {
            before = now;
            std::this_thread::sleep_for(200ms);
            now = tv->unread_bytes();
          }
          EXPECT_GT(now, 0u) << "the stream sent nothing";
        }
        tv->drop(hows[(i / 3) % 3]);
        kept[p].push_back(std::move(tv));
      }
    });
  }
  for (auto& t : threads) t.join();
  // A connection the host still holds keeps its socket, whatever state the kernel has left it in.
  EXPECT_TRUE(eventually([&] { return host.open_sockets() <= idle_sockets; }, 30s))
      << host.open_sockets() << " sockets open, " << idle_sockets << " before";
  EXPECT_TRUE(eventually([&] { return host.open_files() <= idle + 4; }, 30s))
      << host.open_files() << " descriptors open, " << idle << " before";
  DeviceClient tv(host.port, loopback_at(1));
  ASSERT_TRUE(tv.auth(tokens[0]).ok());
  EXPECT_TRUE(tv.call(Opcode::List, R"({"path":""})").ok());
}

TEST(HostLimits, AConvertStreamPausedPastTheStallLimitKeepsItsConnection) {
  TempDir files;
  const auto vault = empty_vault(files);
  make_video(vault / "clip.mkv", "320x240", 60);
  constexpr auto stall = 2s;
  HostProcess host(vault, 1, std::chrono::duration_cast<std::chrono::seconds>(stall));
  DeviceClient tv(host.port, loopback_at(1));
  tv.limit_receive_buffer(256 << 10);
  tv.pair_without_pin("TV");
  auto started = tv.call(Opcode::Convert, R"({"path":"clip.mkv"})");
  ASSERT_TRUE(started.ok()) << started.body;
  // The player pauses with the link full, for several times the limit a Read's device would have.
  std::size_t before = 0, now = 0;
  for (int look = 0; look < 150 && (now == 0 || now != before); ++look) {
    before = now;
    std::this_thread::sleep_for(200ms);
    now = tv.unread_bytes();
  }
  std::this_thread::sleep_for(4 * stall);
  // It goes on where it stopped, to the stream's end, and the connection serves its next request.
  std::uint64_t streamed = 0;
  for (;;) {
    auto frame = tv.receive();
    ASSERT_TRUE(frame.ok()) << frame.body;
    if (frame.body.empty()) break;
    streamed += frame.body.size();
  }
  EXPECT_GT(streamed, now + (4u << 20)) << "the stream was no larger than the link holds";
  EXPECT_TRUE(tv.call(Opcode::List, R"({"path":""})").ok());
}

TEST(HostLimits, RepliesWhoseDevicesReadNothingEndTheirConnectionsAndGiveTheirMemoryBack) {
  TempDir files;
  const auto vault = vault_with_large_file(files);
  {
    std::ifstream in(vault / "large.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(vault / "large.bin", std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));  // 16 MiB
  }
  std::ofstream(vault / "whole.bin").close();
  fs::resize_file(vault / "whole.bin", 64u << 20);
  HostProcess host(vault);
  std::string token;
  {
    DeviceClient phone(host.port, loopback_at(1));
    token = phone.pair_without_pin("Phone");
  }
  auto signed_in = [&] {
    auto device = std::make_unique<DeviceClient>(host.port, loopback_at(1));
    EXPECT_TRUE(device->auth(token).ok());
    return device;
  };
  const std::string read = R"({"path":"large.bin","offset":0,"length":16777216})";
  const std::string batch = R"({"paths":["whole.bin"],"accept_compression":false})";
  // One of each read whole first, so that what the host keeps for good is in.
  {
    auto warm = signed_in();
    ASSERT_EQ(warm->call(Opcode::Read, read).body.size(), 16u << 20);
    ASSERT_TRUE(warm->call(Opcode::ReadBatch, batch).ok());
  }
  std::this_thread::sleep_for(3s);
  const auto idle = host.open_files();
  const auto before = host.resident_bytes();

  // Devices that keep their connections and never read a byte of their replies.
  std::vector<std::unique_ptr<DeviceClient>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(signed_in());
    stalled.back()->send(Opcode::Read, read);
  }
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(signed_in());
    stalled.back()->send(Opcode::ReadBatch, batch);
  }
  // Meanwhile another device is answered, a whole Read included.
  {
    auto phone = signed_in();
    EXPECT_TRUE(phone->call(Opcode::List, R"({"path":""})").ok());
    EXPECT_EQ(phone->call(Opcode::Read, read).body.size(), 16u << 20);
  }
  // The host lets them go at its stall limit (10 s in its process), and their memory with them; the
  // kernel keeps none of their bytes either, which it would for minutes behind a closed window.
  EXPECT_TRUE(eventually([&] { return host.open_files() <= idle + 4; }, 60s))
      << host.open_files() << " descriptors open, " << idle << " before";
  EXPECT_TRUE(eventually([&] { return closed_with_bytes_queued(host.port) == 0; }, 20s))
      << closed_with_bytes_queued(host.port) << " closed connections still hold bytes";
  EXPECT_TRUE(eventually([&] { return host.resident_bytes() < before + (64u << 20); }, 30s))
      << "grew from " << (before >> 20) << " MiB to " << (host.resident_bytes() >> 20) << " MiB";
  auto phone = signed_in();
  EXPECT_TRUE(phone->call(Opcode::List, R"({"path":""})").ok());
}

// A household host is rarely quiet: here a small reader's Read ends every tenth of a second, so the
// host never waits the quiet time before it gives its freed pages back. A burst of a thousand
// connections, signed in and gone, leaves its freed pages in the allocator's heaps all the same
// unless they go back while transfers go on.
TEST(HostLimits, ABurstsFreedMemoryGoesBackWhileASmallReaderKeepsTheHostBusy) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator keeps what it frees its own way, past the system allocator's "
                  "heaps whose pages the host gives back";
#endif
  TempDir files;
  const auto vault = vault_with_large_file(files);
  HostProcess host(vault, 0, std::nullopt, {"PELLIX_HOST_CHILD_OPEN_FILES=4096"});
  constexpr int devices = 16;
  constexpr int connections_each = 60;
  std::vector<std::string> tokens;
  for (int d = 0; d < devices; ++d) {
    DeviceClient pairing(host.port, loopback_at(1 + d));
    tokens.push_back(pairing.pair_without_pin(fmt::format("Device {}", d)));
  }
  std::atomic<bool> stop = false;
  std::atomic<int> reads = 0;
  std::thread reader;
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop, reader};
  reader = std::thread([&] {
    DeviceClient phone(host.port, loopback_at(1));
    EXPECT_TRUE(phone.auth(tokens[0]).ok());
    while (!stop) {
      EXPECT_EQ(phone.call(Opcode::Read, R"({"path":"large.bin","offset":0,"length":4096})").body.size(), 4096u);
      ++reads;
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return reads > 20; }, 30s));
  const auto idle = host.resident_bytes();
  std::size_t burst = 0;
  {
    // Signed in, each holds its TLS state and buffers: about 80 MiB in all.
    std::vector<std::unique_ptr<DeviceClient>> crowd;
    for (int d = 0; d < devices; ++d) {
      for (int c = 0; c < connections_each; ++c) {
        crowd.push_back(std::make_unique<DeviceClient>(host.port, loopback_at(1 + d)));
        ASSERT_TRUE(crowd.back()->auth(tokens[static_cast<std::size_t>(d)]).ok());
      }
    }
    burst = host.resident_bytes();
  }
  // Here it came back to within a few MiB of idle in a second; without the rule for a busy host it
  // stayed at the burst's 80 MiB more for as long as the reader went on.
  EXPECT_TRUE(eventually([&] { return host.resident_bytes() < idle + (32u << 20); }, 20s))
      << "from " << (idle >> 20) << " MiB idle and " << (burst >> 20) << " MiB in the burst, "
      << (host.resident_bytes() >> 20) << " MiB now";
}
