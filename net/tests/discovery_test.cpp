/*
 * Tests the discovery beacon from its bytes up to a running responder. Encoding, parsing and the
 * choice of addresses are checked as plain functions, mostly on made-up adapters; the responder
 * then runs over loopback UDP, with one socket in place of the broadcast addresses and another as
 * the probing device. In the Responder fixture one context carries both sides and is run only from
 * receive, so the responder advances only during that call. The flooding test runs its context on
 * four threads instead, and the last test occupies the port first to see run_discovery end.
 */
#include "pellix/net/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "test_support.h"

namespace {

using namespace pellix::net;
using asio::ip::udp;
using namespace std::chrono_literals;
// Errors come back as part of the result instead of being thrown, so in receive a failed operation
// still counts as finished and its error code can be looked at.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

const udp::endpoint loopback_any_port{asio::ip::make_address_v4("127.0.0.1"), 0};

// A beacon without info is a probe: 14 bytes, made of four of magic, one of kind, one of version
// and the id in eight bytes, lowest first.
Bytes header(std::uint64_t id) { return encode_beacon(id, std::nullopt).value(); }

BeaconInfo sample_info(std::uint16_t port = 7742) {
  return {std::string(64, 'a'), "den-pc", "Media", port, true, false};
}

TEST(Beacon, EncodeAndParse) {
  auto probe = header(7);
  EXPECT_EQ(hex_encode(probe), "504c4c5864010700000000000000");
  auto parsed = parse_beacon(probe);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, 7u);
  EXPECT_TRUE(parsed->rest.empty());

  // The eight bytes of this id all differ, so one that is lost or misplaced on either side shows.
  auto answer = encode_beacon(0x0102030405060708ull, sample_info()).value();
  auto rest = parse_beacon(answer).value();
  EXPECT_EQ(rest.id, 0x0102030405060708ull);
  EXPECT_EQ(test::bytes_text(Bytes(rest.rest.begin(), rest.rest.end())),
            R"({"hostId":")" + std::string(64, 'a') +
                R"(","hostName":"den-pc","vault":"Media","port":7742,"requiresPin":true,"hasVault":false})");
}

TEST(Beacon, ParseRefusesForeignDatagrams) {
  auto good = header(1);
  std::vector<Bytes> bad;
  // One byte short of the 14-byte header.
  bad.push_back(Bytes(good.begin(), good.begin() + 13));
  // Offsets 0 and 3 are the ends of the magic, 4 is the kind and 5 the version; flipping the
  // lowest bit turns kind 0x64 into 0x65 and version 1 into 0.
  for (std::size_t at : {0u, 3u, 4u, 5u}) {
    auto damaged = good;
    damaged[at] ^= 0x01;
    bad.push_back(damaged);
  }
  bad.push_back({});
  for (const auto& datagram : bad) EXPECT_FALSE(parse_beacon(datagram).has_value()) << hex_encode(datagram);
}

// An IPv4 adapter entry: the address takes the first four bytes of the longer array, and the
// family keeps its default.
pellix::platform::AdapterAddress v4(std::array<std::uint8_t, 4> address,
                                    std::optional<std::array<std::uint8_t, 4>> broadcast = std::nullopt) {
  pellix::platform::AdapterAddress a;
  a.adapter = "eth0";
  std::copy(address.begin(), address.end(), a.address.begin());
  a.broadcast = broadcast;
  return a;
}

pellix::platform::AdapterAddress v6() {
  pellix::platform::AdapterAddress a;
  a.family = pellix::platform::AddressFamily::V6;
  // The assignment zeroes the remaining bytes, so setting the last one to 1 gives fe80::1, a
  // link-local address.
  a.address = {0xfe, 0x80};
  a.address[15] = 1;
  return a;
}

TEST(BroadcastTargets, FromAdapters) {
  auto targets = broadcast_targets_from({
      v4({127, 0, 0, 1}, std::array<std::uint8_t, 4>{127, 255, 255, 255}),  // loopback adds none
      v4({192, 168, 1, 20}, std::array<std::uint8_t, 4>{192, 168, 1, 255}),
      v4({192, 168, 1, 21}, std::array<std::uint8_t, 4>{192, 168, 1, 255}),  // same subnet: one target
      v4({10, 0, 0, 5}),                                                    // no broadcast address
      v6(),
      v4({10, 1, 0, 5}, std::array<std::uint8_t, 4>{10, 1, 255, 255}),
  });
  std::vector<std::string> texts;
  for (const auto& t : targets) texts.push_back(fmt::format("{}:{}", t.address().to_string(), t.port()));
  // The general broadcast address comes first, then the subnet ones in adapter order, without
  // repeats.
  EXPECT_EQ(texts, (std::vector<std::string>{"255.255.255.255:7743", "192.168.1.255:7743", "10.1.255.255:7743"}));
  EXPECT_EQ(broadcast_targets_from({}).size(), 1u);
  // These are the real adapters of the machine, so only the first target can be known beforehand.
  EXPECT_EQ(broadcast_targets().front(), udp::endpoint(asio::ip::address_v4::broadcast(), 7743));
}

TEST(LocalAddresses, SkipsLoopbackLinkLocalAndV6) {
  auto addresses = local_addresses_from({v4({192, 168, 1, 20}), v4({127, 0, 0, 1}), v4({169, 254, 3, 4}), v6(),
                                         v4({10, 0, 0, 5}), v4({192, 168, 1, 20})});
  EXPECT_EQ(addresses, (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "192.168.1.20"}));
  for (const auto& a : local_addresses()) EXPECT_FALSE(a.starts_with("127.")) << a;
}

// A responder on 127.0.0.1:0 announcing to a listener of the test, all on loopback.
struct Responder {
  // Declared before the sockets, so it is built first and destroyed after them; a responder still
  // suspended goes with it.
  asio::io_context ctx;
  udp::socket listener{ctx, loopback_any_port};  // stands in for the broadcast addresses
  udp::socket device{ctx, loopback_any_port};    // sends probes
  std::atomic<int> beacon_calls = 0;
  std::uint16_t port = 7742;
  udp::endpoint responder_at;

  void start(std::chrono::steady_clock::duration interval) {
    auto responder = DiscoveryResponder::open(ctx.get_executor(), loopback_any_port);
    ASSERT_TRUE(responder.has_value()) << responder.error().text();
    // Port 0 let the system choose, so the real endpoint has to be read here, before the responder
    // is moved into the coroutine below.
    responder_at = responder->local_endpoint();
    auto target = listener.local_endpoint();
    // The lambda is passed uncalled: co_spawn then keeps it, and the responder it captured, alive
    // for as long as the coroutine runs. Calling it here would leave the coroutine with captures
    // that are already gone.
    asio::co_spawn(
        ctx,
        [r = std::move(*responder), this, target, interval]() mutable -> asio::awaitable<void> {
          co_await r.run(
              [this] {
                ++beacon_calls;
                return sample_info(port);
              },
              [target] { return std::vector<udp::endpoint>{target}; }, interval);
        },
        asio::detached);
  }

  // The next datagram on a socket, or none within the time.
  std::optional<Bytes> receive(udp::socket& socket, std::chrono::milliseconds within = 2000ms) {
    using namespace asio::experimental::awaitable_operators;
    // This lambda is called in place and lives until the end of the statement, so its captures
    // hold while test::run drives the coroutine.
    auto got = test::run(ctx, [&]() -> asio::awaitable<std::optional<Bytes>> {
      Bytes buffer(4096);
      udp::endpoint from;
      asio::steady_timer timer(ctx, within);
      // The first to finish wins and the other is cancelled: index 0 is the datagram, index 1 the
      // timer.
      auto event = co_await (socket.async_receive_from(asio::buffer(buffer), from, tuple) || timer.async_wait(tuple));
      if (event.index() != 0) co_return std::nullopt;
      auto [ec, n] = std::get<0>(event);
      if (ec) co_return std::nullopt;
      buffer.resize(n);
      co_return buffer;
    }());
    return got;
  }

  // Sent from the device socket, so the answer comes back to device, while announcements go to
  // listener.
  void probe(const Bytes& datagram) { device.send_to(asio::buffer(datagram), responder_at); }
};

// Throws if the datagram is no beacon, which fails the test.
std::uint64_t id_of(const Bytes& datagram) { return parse_beacon(datagram).value().id; }
std::string payload_of(const Bytes& datagram) {
  auto rest = parse_beacon(datagram).value().rest;
  return std::string(rest.begin(), rest.end());
}

TEST(Responder, AnnouncesAtOnceAndAnswersProbes) {
  Responder r;
  // With an hour between ticks, the announcement made at the start is the only one the test sees.
  r.start(1h);
  auto announcement = r.receive(r.listener);
  ASSERT_TRUE(announcement.has_value());
  // Id 0 marks an announcement, which answers no probe.
  EXPECT_EQ(id_of(*announcement), 0u);
  EXPECT_EQ(payload_of(*announcement), payload_of(encode_beacon(0, sample_info()).value()));

  r.probe(header(7));
  auto answer = r.receive(r.device);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(id_of(*answer), 7u);
  EXPECT_EQ(payload_of(*answer), payload_of(*announcement));

  // The beacon is asked afresh: a changed port shows in the next answer.
  r.port = 9000;
  r.probe(header(8));
  auto changed = r.receive(r.device);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(payload_of(*changed).find(R"("port":9000)"), std::string::npos);
}

TEST(Responder, IgnoresWhatIsNoProbe) {
  Responder r;
  r.start(1h);
  // Takes the first announcement, which accounts for one of the two beacon calls counted at the
  // end.
  ASSERT_TRUE(r.receive(r.listener).has_value());

  auto good = header(5);
  // Right in its header but followed by a payload, as announcements and answers are; a responder
  // that replied to these would be answering other hosts.
  auto with_payload = good;
  with_payload.push_back('{');
  auto wrong_kind = good;
  wrong_kind[4] = 0x65;
  auto wrong_version = good;
  wrong_version[5] = 2;
  auto wrong_magic = good;
  wrong_magic[0] = 'Q';
  for (const auto& d : {Bytes(good.begin(), good.begin() + 13), with_payload, wrong_kind, wrong_version, wrong_magic,
                        Bytes(3000, 'P')}) {
    r.probe(d);
  }
  // Datagrams are handled in order, so the first answer is the good probe's.
  r.probe(header(9));
  auto answer = r.receive(r.device);
  ASSERT_TRUE(answer.has_value());
  // An answer to any of the refused datagrams would have been queued ahead of this one and shown
  // another id, such as 5.
  EXPECT_EQ(id_of(*answer), 9u);
  EXPECT_EQ(r.beacon_calls, 2);  // the announcement and the one answer
}

TEST(Responder, AnnouncesOnEveryTick) {
  Responder r;
  r.start(20ms);
  for (int i = 0; i < 3; ++i) {
    auto announcement = r.receive(r.listener);
    ASSERT_TRUE(announcement.has_value()) << i;
    EXPECT_EQ(id_of(*announcement), 0u);
  }
}

// As the host runs it: spawned on no strand of a context that several threads run.
asio::awaitable<void> respond_counting_ticks(DiscoveryResponder responder, udp::endpoint target,
                                             std::atomic<int>* ticks, std::chrono::steady_clock::duration interval) {
  co_await responder.run([] { return sample_info(); },
                         [target, ticks] {
                           // The targets are asked for at each announcement, which makes this a
                           // count of ticks.
                           ++*ticks;
                           return std::vector<udp::endpoint>{target};
                         },
                         interval);
}

TEST(Responder, ProbesFloodingInAsTheTickFiresOnManyThreads) {
  asio::io_context ctx;
  udp::socket listener(ctx, loopback_any_port);  // stands in for the broadcast addresses; never read
  auto responder = DiscoveryResponder::open(ctx.get_executor(), loopback_any_port);
  ASSERT_TRUE(responder.has_value()) << responder.error().text();
  auto responder_at = responder->local_endpoint();
  std::atomic<int> ticks = 0;
  asio::co_spawn(ctx, respond_counting_ticks(std::move(*responder), listener.local_endpoint(), &ticks, 200us),
                 asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });

  // Bursts of probes, the answers taken as they come, until the responder has ticked often enough
  // that receives and ticks have ended together many times. A probe whose receive ends as the tick
  // wins is dropped, as datagrams may be: a device probes again.
  asio::io_context device_ctx;
  udp::socket device(device_ctx, loopback_any_port);
  // Waiting is left to poll; a receive that finds nothing after all returns an error instead of
  // hanging the test.
  device.non_blocking(true);
  Bytes answer(4096);
  int answers = 0;
  // Reads answers until the one with the wanted id arrives (true) or poll finds nothing within
  // wait_ms (false). The wait starts anew after each datagram.
  auto take_answers = [&](int wait_ms, std::uint64_t want) {
    for (;;) {
      pollfd ready{device.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, wait_ms) != 1) return false;
      udp::endpoint from;
      std::error_code ec;
      auto n = device.receive_from(asio::buffer(answer), from, 0, ec);
      if (ec) continue;
      auto parsed = parse_beacon(ByteView(answer.data(), n));
      EXPECT_TRUE(parsed && !parsed->rest.empty());
      ++answers;
      if (parsed && parsed->id == want) return true;
    }
  };
  constexpr int burst = 16;
  constexpr int enough_ticks = 200;
  // Starts at 1 because 0 is the id of announcements and is used below as an id that no answer
  // has.
  std::uint64_t next_id = 1;
  while (ticks < enough_ticks) {
    for (int i = 0; i < burst; ++i) {
      auto probe = header(next_id++);
      std::error_code ignored;
      device.send_to(asio::buffer(probe), responder_at, 0, ignored);
    }
    // Takes what has already arrived without waiting; no probe had id 0, so this ends only when
    // the socket is empty.
    take_answers(0, 0);
  }
  // Only some answers are asked for, since UDP and the responder may both drop datagrams under
  // this load.
  EXPECT_GT(answers, 0);
  // Still answering: one of a few probes gets its answer (a second is a time that never passes).
  auto last = next_id;
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    auto probe = header(last);
    device.send_to(asio::buffer(probe), responder_at);
    answered = take_answers(1000, last);
  }
  EXPECT_TRUE(answered);
  // The responder does not end by itself, so without the stop the threads would stay in run and
  // the joins would hang.
  ctx.stop();
  for (auto& t : threads) t.join();
}

TEST(Responder, TakenPortLogsOneWarning) {
  asio::io_context ctx;
  udp::socket taker(ctx, loopback_any_port);  // no address reuse: the port cannot be shared
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = std::make_shared<spdlog::logger>("pellix_host::server", sink);
  // Level, logger name and message without a time, so that the line can be compared whole.
  logger->set_pattern("%l %n %v");
  // Registered before the task starts, so the warning logged under this name lands in the ring
  // buffer.
  spdlog::register_logger(logger);

  DiscoverySettings settings;
  settings.bind = taker.local_endpoint();
  std::atomic<int> calls = 0;
  settings.targets = [&] {
    ++calls;
    return std::vector<udp::endpoint>{};
  };
  asio::co_spawn(ctx, run_discovery([] { return sample_info(); }, settings), asio::detached);
  ctx.run();  // returns: the task ended
  // The registry is global to the process; the name is freed for later tests, while sink keeps the
  // lines.
  spdlog::drop("pellix_host::server");

  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  auto in_use = std::make_error_code(std::errc::address_in_use).message();
  EXPECT_EQ(lines[0], "warning pellix_host::server discovery is not running: io: " + in_use + "\n");
  // Opening the socket failed before any announcement, so the targets were never asked for.
  EXPECT_EQ(calls, 0);
}

}  // namespace
