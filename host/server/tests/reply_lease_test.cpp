// The reply lease on a real TLS connection over loopback: while it is out the stream's own writes are
// refused at once, and once it is back they go again, behind what the lease sent.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "faulty_files.h"
#include "pellix/host/server/reply_lease.h"
#include "pellix/host/server/stream.h"
#include "pellix/net/tls.h"
#include "server_support.h"

namespace {

using pellix::host::DeviceStream;
using asio::ip::tcp;

// The lease as the stream hands it out.
using Lease = decltype(std::declval<DeviceStream&>().lease_for_reply(std::span<std::uint8_t>{}));
using Stop = Lease::Sent::Stop;

static_assert(!std::is_copy_constructible_v<Lease> && std::is_move_constructible_v<Lease>);

// A host's stream and a device's, handshaken.
struct Connection {
  asio::io_context io;
  pellix::net::ServerTlsConfig tls;
  asio::ssl::context device_tls{asio::ssl::context::tls_client};
  std::optional<DeviceStream> host;
  std::optional<asio::ssl::stream<tcp::socket>> device;

  Connection() {
    auto identity = pellix::net::new_identity("localhost");
    if (!identity) throw std::runtime_error(identity.error().text());
    auto config = pellix::net::server_tls_config(*identity);
    if (!config) throw std::runtime_error(config.error().text());
    tls = *config;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket device_socket(io);
    device_socket.connect(acceptor.local_endpoint());
    host.emplace(acceptor.accept(), *tls);
    device.emplace(std::move(device_socket), device_tls);
    std::error_code host_shook, device_shook;
    host->async_handshake([&](std::error_code ec) { host_shook = ec; });
    device->async_handshake(asio::ssl::stream_base::client, [&](std::error_code ec) { device_shook = ec; });
    io.run();
    io.restart();
    if (host_shook || device_shook) throw std::runtime_error("the handshake failed");
  }

  // An ordinary write of the host's stream, to its end.
  std::error_code write(const std::string& text) {
    std::error_code out;
    asio::async_write(*host, asio::buffer(text), [&](std::error_code ec, std::size_t) { out = ec; });
    io.run();
    io.restart();
    return out;
  }

  std::error_code take_back(Lease& lease) {
    auto back = asio::co_spawn(io, host->take_back(lease), asio::use_future);
    io.run();
    io.restart();
    return back.get();
  }

  std::string receive(std::size_t n) {
    std::string got(n, '\0');
    asio::read(*device, asio::buffer(got));
    return got;
  }

  std::error_code send_from_device(const std::string& text) {
    std::error_code ec;
    asio::write(*device, asio::buffer(text), ec);
    return ec;
  }

  // Whether the device's next read finds the connection ended (rather than bytes, or nothing for good).
  bool device_sees_the_end() {
    std::array<char, 64> got{};
    std::optional<std::error_code> read;
    device->async_read_some(asio::buffer(got), [&](std::error_code ec, std::size_t) { read = ec; });
    io.run_for(std::chrono::seconds(10));
    if (!read) {
      std::error_code ignored;
      device->next_layer().cancel(ignored);
      io.run();
    }
    io.restart();
    return read && *read;
  }
};

TEST(ReplyLease, WhileItIsOutTheStreamsOwnWritesFailAtOnceAndOnceItIsBackTheyGoBehindIt) {
  Connection c;
  std::vector<std::uint8_t> room(256 << 10);
  ASSERT_FALSE(c.write("before "));

  auto lease = c.host->lease_for_reply(room);
  EXPECT_TRUE(c.host->leased());
  const auto written = c.host->bytes_written();
  EXPECT_EQ(c.write("refused"), std::errc::operation_in_progress);
  EXPECT_EQ(c.host->bytes_written(), written) << "nothing of the refused write went";

  const std::string leased = "leased ";
  auto sent = lease.seal_and_send(pellix::net::ByteView(reinterpret_cast<const std::uint8_t*>(leased.data()), leased.size()),
                                  std::chrono::milliseconds(5));
  EXPECT_EQ(sent.stop, Stop::done);
  EXPECT_EQ(sent.taken, leased.size());
  EXPECT_FALSE(c.take_back(lease));
  EXPECT_FALSE(c.host->leased());

  ASSERT_FALSE(c.write("after"));
  EXPECT_EQ(c.receive(19), "before leased after");
}

// A stalled reply is ended by shutting its socket, which the lease does not keep anyone from: the
// lease's sends fail then, and taking it back still lets the stream go on to fail its own way.
TEST(ReplyLease, ALeasedSocketMayBeShutAndTheLeaseFailsThen) {
  Connection c;
  std::vector<std::uint8_t> room(256 << 10);
  auto lease = c.host->lease_for_reply(room);
  c.host->shut_both_ways();
  const std::string bytes(1000, 'x');
  auto sent = lease.seal_and_send(pellix::net::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                  std::chrono::milliseconds(5));
  EXPECT_EQ(sent.stop, Stop::failed);
  EXPECT_TRUE(c.take_back(lease));
  EXPECT_FALSE(c.host->leased());
  EXPECT_TRUE(c.write("after"));
  EXPECT_NE(c.write("after"), std::errc::operation_in_progress);
}

pellix::net::ByteView bytes_of(const std::string& text) {
  return pellix::net::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A synchronous write of the stream, where its type offers one at all.
template <class Stream>
std::error_code write_synchronously(Stream& stream, const std::string& text) {
  if constexpr (requires(Stream& s, asio::const_buffer b, std::error_code& ec) { s.write_some(b, ec); }) {
    std::error_code ec;
    asio::write(stream, asio::buffer(text), ec);
    return ec;
  } else {
    return std::make_error_code(std::errc::operation_not_supported);
  }
}

TEST(ReplyLease, WhileOneIsOutNoSecondIsHandedOut) {
  Connection c;
  std::vector<std::uint8_t> room(256 << 10), other(256 << 10);
  auto first = c.host->lease_for_reply(room);
  auto second = c.host->lease_for_reply(other);
  auto refused = second.seal_and_send(bytes_of("second "), std::chrono::milliseconds(5));
  EXPECT_EQ(refused.stop, Stop::failed);
  EXPECT_EQ(refused.taken, 0u);
  auto sent = first.seal_and_send(bytes_of("first "), std::chrono::milliseconds(5));
  EXPECT_EQ(sent.stop, Stop::done);
  EXPECT_FALSE(c.take_back(first));
  ASSERT_FALSE(c.write("after"));
  EXPECT_EQ(c.receive(11), "first after");
}

TEST(ReplyLease, WhileItIsOutNothingIsWrittenSynchronously) {
  Connection c;
  std::vector<std::uint8_t> room(256 << 10);
  auto lease = c.host->lease_for_reply(room);
  const auto written = c.host->bytes_written();
  EXPECT_TRUE(write_synchronously(*c.host, "stray "));
  EXPECT_EQ(c.host->bytes_written(), written);
  EXPECT_EQ(lease.seal_and_send(bytes_of("leased "), std::chrono::milliseconds(5)).stop, Stop::done);
  EXPECT_FALSE(c.take_back(lease));
  ASSERT_FALSE(c.write("after"));
  EXPECT_EQ(c.receive(12), "leased after");
}

// The lease's job writes from a thread of a pool while the connection's strand asks for a read: the
// read is refused at once, and what the device sent waits for the read after the lease is back.
TEST(ReplyLease, WhileAJobWritesThroughItAReadOnTheStrandIsRefusedAtOnce) {
  Connection c;
  std::vector<std::uint8_t> room(256 << 10);
  ASSERT_FALSE(c.send_from_device("ping"));
  auto lease = c.host->lease_for_reply(room);
  std::atomic<bool> read_over{false};
  asio::thread_pool pool(1);
  std::size_t sent_by_job = 0;
  auto job = asio::post(pool, asio::use_future([&] {
    const std::string piece(100, 'j');
    for (int round = 0; round < 100000 && !read_over.load(); ++round) {
      auto sent = lease.seal_and_send(bytes_of(piece), std::chrono::milliseconds(5));
      sent_by_job += sent.taken;
      if (sent.stop == Stop::failed) break;
    }
  }));
  std::array<char, 16> got{};
  std::optional<std::error_code> read;
  c.host->async_read_some(asio::buffer(got), [&](std::error_code ec, std::size_t) { read = ec; });
  c.io.run_for(std::chrono::seconds(10));
  c.io.restart();
  read_over = true;
  job.get();
  ASSERT_TRUE(read) << "the read did not end";
  EXPECT_EQ(*read, std::errc::operation_in_progress);

  EXPECT_FALSE(c.take_back(lease));
  EXPECT_EQ(c.receive(sent_by_job), std::string(sent_by_job, 'j'));
  read.reset();
  std::size_t n = 0;
  asio::async_read(*c.host, asio::buffer(got.data(), 4), [&](std::error_code ec, std::size_t k) {
    read = ec;
    n = k;
  });
  c.io.run_for(std::chrono::seconds(10));
  c.io.restart();
  ASSERT_TRUE(read) << "what the device sent was not there";
  EXPECT_FALSE(*read);
  EXPECT_EQ(std::string(got.data(), n), "ping");
}

// However a lease ends, its stream has it back. With every record it sealed in the socket, the stream
// writes on behind them.
TEST(ReplyLease, ALeaseThatEndsWithoutBeingTakenBackGivesItsStreamBack) {
  struct Case {
    const char* what;
    void (*end)(std::optional<Lease>&);
  };
  const Case cases[] = {
      {"dropped", [](std::optional<Lease>& lease) { lease.reset(); }},
      {"another moved over it", [](std::optional<Lease>& lease) { *lease = Lease{}; }},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.what);
    Connection c;
    std::vector<std::uint8_t> room(256 << 10);
    std::optional<Lease> lease;
    lease.emplace(c.host->lease_for_reply(room));
    EXPECT_EQ(lease->seal_and_send(bytes_of("leased "), std::chrono::milliseconds(5)).stop, Stop::done);
    e.end(lease);
    EXPECT_FALSE(c.host->leased());
    auto after = c.write("after");
    EXPECT_FALSE(after) << after.message();
    if (!after) {
      EXPECT_EQ(c.receive(12), "leased after");
    }
  }
}

// With records sealed that never reached the socket, the stream is shut instead: the device sees the
// connection end rather than records out of their order.
TEST(ReplyLease, ALeaseThatEndsWithRecordsNotSentShutsItsStream) {
  Connection c;
  std::vector<std::uint8_t> room(256 << 10);
  ASSERT_FALSE(c.write("before "));
  {
    auto lease = c.host->lease_for_reply(room);
    EXPECT_EQ(lease.seal_only(bytes_of("never sent")).stop, Stop::done);
  }
  EXPECT_FALSE(c.host->leased());
  auto after = c.write("after");
  EXPECT_TRUE(after);
  EXPECT_NE(after, std::errc::operation_in_progress);
  EXPECT_EQ(c.receive(7), "before ");
  EXPECT_TRUE(c.device_sees_the_end());
}

TEST(ReplyLease, SealingOnALeaseMovedFromFails) {
  Connection c;
  std::vector<std::uint8_t> room(256 << 10);
  auto lease = c.host->lease_for_reply(room);
  auto moved = std::move(lease);
  EXPECT_EQ(lease.seal_and_send(bytes_of("nothing"), std::chrono::milliseconds(5)).stop, Stop::failed);
  EXPECT_EQ(lease.seal_only(bytes_of("nothing")).stop, Stop::failed);
  EXPECT_EQ(moved.seal_and_send(bytes_of("moved "), std::chrono::milliseconds(5)).stop, Stop::done);
  EXPECT_FALSE(c.take_back(moved));
  ASSERT_FALSE(c.write("after"));
  EXPECT_EQ(c.receive(11), "moved after");
}

}  // namespace

namespace {

using namespace pellix::host;
using namespace pellix::host::testing;

// A Read whose sending job throws, on a real host: before any of the reply is out the device is
// answered with the failure and the connection goes on; once part of it is out the connection ends.
TEST(ReplyLease, AReadWhoseJobThrowsAnswersTheFailureOrEndsTheConnection) {
  struct Case {
    const char* what;
    int throwing_read;  // the read of the drive that throws, counted from 1
    bool answered;
  };
  const Case cases[] = {
      {"the first piece", 1, true},
      {"a later piece", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir files;
    auto vault = std::filesystem::canonical(files.path);
    write_file(vault / "big.bin", std::string(std::size_t{3} << 20, 'b'));
    auto drive = std::make_shared<FaultyFiles>();
    auto config = config_without_pin();
    config.vault_path = vault;
    config.vault_name = "Vault";
    SharingHost sharing(std::move(config), ConnectionOptions{}, ConverterSetup{}, RuntimeThreads{},
                        test_pin_proof_iterations, drive);
    DeviceClient phone(sharing.port, std::chrono::seconds(20));
    sharing.pair(phone);
    std::atomic<int> reads{0};
    auto injected = drive->inject([&](FileStep step, std::string_view) {
      if (step == FileStep::Read && ++reads == c.throwing_read) throw std::runtime_error("the drive broke");
      return 0;
    });
    phone.send(Opcode::Read, R"({"path":"big.bin","offset":0,"length":3145728})");
    if (c.answered) {
      expect_error(phone.receive(), "bad_request", "a background task failed: the drive broke");
      EXPECT_TRUE(phone.call(Opcode::Ping).ok()) << "the connection went on";
    } else {
      auto [reply, length] = phone.receive_start();
      EXPECT_TRUE(reply.ok());
      EXPECT_EQ(length, std::uint64_t{3} << 20);
      EXPECT_THROW(phone.skip(std::size_t{3} << 20), std::system_error) << "the reply is cut short";
    }
  }
}

}  // namespace
