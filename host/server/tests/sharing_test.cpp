// Sharing start and the accept loop: the serving flag and the problem texts, the background tasks
// that start with sharing, and accept failures that must not end it.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <asio/ip/udp.hpp>
#include <spdlog/spdlog.h>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/log.h"
#include "pellix/host/server/server.h"
#include "pellix/net/discovery.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const auto loopback = asio::ip::make_address("127.0.0.1");

struct Cells {
  std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::string>> problem = std::make_shared<std::optional<std::string>>();
  std::function<void(std::string)> report() {
    return [m = mutex, p = problem](std::string text) {
      std::lock_guard lock(*m);
      *p = std::move(text);
    };
  }
  std::optional<std::string> text() {
    std::lock_guard lock(*mutex);
    return *problem;
  }
};

SharingOptions on_loopback() {
  SharingOptions o;
  o.bind_address = loopback;
  o.discovery = std::nullopt;
  return o;
}

// The port from "serving on 127.0.0.1:{}".
std::optional<std::uint16_t> served_port() {
  for (const auto& l : log_lines()) {
    if (l.target == "pellix_host_lib" && l.level == "info" && l.text.starts_with("serving on 127.0.0.1:"))
      return static_cast<std::uint16_t>(std::stoi(l.text.substr(21)));
  }
  return std::nullopt;
}

}  // namespace

TEST(StartSharing, ServesAndStartsTheBackgroundTasks) {
  Host h;
  h.start(fresh_config());
  clear_log();
  // The discovery responder announces to a socket of ours on loopback.
  asio::io_context ctx;
  udp::socket listener(ctx, udp::endpoint(loopback, 0));
  auto target = listener.local_endpoint();
  auto options = on_loopback();
  options.discovery = pellix::net::DiscoverySettings{udp::endpoint(loopback, 0), [target] { return std::vector{target}; },
                                                     std::chrono::milliseconds(50)};
  // This machine's ffmpeg taken away: the detection's line is then known.
  h.state->converter.finish_setup(ConverterSetup{});
  Cells cells;
  spawn(h.runtime->executor(), start_sharing(h.state, cells.serving, cells.report(), 0, options));
  ASSERT_TRUE(eventually([&] { return served_port().has_value(); }));
  EXPECT_TRUE(cells.serving->load());

  DeviceClient phone(*served_port());
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());

  std::array<char, 2048> datagram{};
  auto n = listener.receive(asio::buffer(datagram));
  std::string text(datagram.data(), n);
  EXPECT_NE(text.find(R"("hostId":")" + h.state->identity.fingerprint + "\""), std::string::npos) << text;
  EXPECT_TRUE(eventually([] { return count_lines("info", "no ffmpeg here, so video is not converted") == 1; }));
  EXPECT_FALSE(cells.text());
}

TEST(StartSharing, APortInUseLeavesSharingStoppedWithThePortTakenText) {
  Host h;
  h.start(fresh_config());
  clear_log();
  asio::io_context ctx;
  tcp::acceptor other(ctx, tcp::endpoint(loopback, 0));
  auto port = other.local_endpoint().port();

  Cells cells;
  run(*h.runtime, start_sharing(h.state, cells.serving, cells.report(), port, on_loopback()));
  auto text = "Port " + std::to_string(port) + " is already taken. Another copy of Pellix Host is probably already running.";
  EXPECT_FALSE(cells.serving->load());
  EXPECT_EQ(cells.text(), text);
  EXPECT_EQ(count_lines("error", text), 1u);
  // None of the tasks of sharing started.
  EXPECT_EQ(count_lines("info", "no ffmpeg here, so video is not converted"), 0u);
  EXPECT_FALSE(h.state->library.scanning.load());
}

TEST(StartSharing, AnIdentityTlsRefusesStopsSharingWithTheTlsText) {
  Host h;
  auto config = fresh_config();
  config.key_der = "00";
  h.start(config);
  Cells cells;
  run(*h.runtime, start_sharing(h.state, cells.serving, cells.report(), 0, on_loopback()));
  EXPECT_FALSE(cells.serving->load());
  ASSERT_TRUE(cells.text());
  EXPECT_TRUE(cells.text()->starts_with("Sharing stopped: could not start TLS: crypto: ")) << *cells.text();
}

TEST(StartSharing, TheProblemTexts) {
  EXPECT_EQ(sharing_problem(HostError::io(std::make_error_code(std::errc::address_in_use)), 7742),
            "Port 7742 is already taken. Another copy of Pellix Host is probably already running.");
  EXPECT_EQ(sharing_problem(HostError::io(std::make_error_code(std::errc::bad_file_descriptor)), 7742),
            "Sharing stopped: io: Bad file descriptor");
}

TEST(AcceptLoop, AFailureOfTheListenerItselfEndsIt) {
  Host h;
  h.start(fresh_config());
  auto bound = bind_server(h.state, 0, loopback);
  ASSERT_TRUE(bound);
  bound->listener.close();
  auto serve = [](BoundServer server, SharingOptions o) -> asio::awaitable<std::optional<HostError>> {
    co_return co_await run_server(std::move(server), std::move(o));
  };
  auto stopped = run(*h.runtime, serve(std::move(*bound), on_loopback()));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind(), HostError::Kind::Io);
  EXPECT_EQ(stopped->text(), "io: Bad file descriptor");
}

TEST(AcceptLoop, RunningOutOfDescriptorsIsWaitedOut) {
  SharingHost s;
  clear_log();
  asio::io_context ctx;
  tcp::socket early(ctx);
  early.open(tcp::v4());

  // While descriptors are out, the sanitizers cannot look up a type they have not met yet: meet the
  // ones the accept loop's failure path uses first.
  std::error_code exhausted(EMFILE, asio::error::get_system_category());
  EXPECT_TRUE(is_transient_accept_error(exhausted));
  logger(server_target)->warn("could not accept a connection: {}; trying again", exhausted.message());
  // It stays open: its end must not be handled while descriptors are out.
  DeviceClient warm(s.port);
  ASSERT_TRUE(warm.call(Opcode::Ping).ok());
  clear_log();

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit squeezed = before;
  squeezed.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &squeezed), 0);
  // The host cannot take the connection now: every descriptor number it could use is beyond the limit.
  early.connect({loopback, s.port});
  bool warned = eventually([] {
    return count_lines("warning", "could not accept a connection: Too many open files; trying again") == 1;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(warned);

  DeviceClient phone(s.port);
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());
}

TEST(AcceptLoop, TransientFailures) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EPERM, ENETUNREACH})
    EXPECT_TRUE(is_transient_accept_error(std::error_code(e, std::system_category()))) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK, EFAULT})
    EXPECT_FALSE(is_transient_accept_error(std::error_code(e, std::system_category()))) << e;
}

// Sharing exactly as the program starts it: every address at port 7742, discovery on 7743. Runs only
// inside a network namespace of its own (the wrapper CTest gives it), so nothing leaves the machine.
TEST(SharingIsolated, TheDefaultsServeOnEveryAddressAndAnswerProbes) {
  if (!std::getenv("PELLIX_ISOLATED_NETWORK")) GTEST_SKIP() << "needs a network namespace of its own";
  Host h;
  h.start(fresh_config());
  clear_log();
  spdlog::set_level(spdlog::level::debug);
  Cells cells;
  spawn(h.runtime->executor(), start_sharing(h.state, cells.serving, cells.report(), 7742));
  ASSERT_TRUE(eventually([] { return count_lines("info", "serving on 0.0.0.0:7742") == 1; }));
  EXPECT_TRUE(cells.serving->load());
  DeviceClient phone(7742);
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());

  asio::io_context ctx;
  udp::socket probe(ctx, udp::endpoint(loopback, 0));
  probe.send_to(asio::buffer(pellix::net::encode_beacon(9, std::nullopt).value()), udp::endpoint(loopback, 7743));
  std::array<std::uint8_t, 2048> answer{};
  udp::endpoint from;
  auto n = probe.receive_from(asio::buffer(answer), from);
  auto parsed = pellix::net::parse_beacon(pellix::net::ByteView(answer.data(), n));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, 9u);
}
