// The reply lease on a real TLS connection over loopback: while it is out the stream's own writes are
// refused at once, and once it is back they go again, behind what the lease sent.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "pellix/host/server/reply_lease.h"
#include "pellix/host/server/stream.h"
#include "pellix/net/tls.h"

namespace {

using pellix::host::DeviceStream;
using pellix::host::ReplyLease;
using asio::ip::tcp;

static_assert(!std::is_copy_constructible_v<ReplyLease> && std::is_move_constructible_v<ReplyLease>);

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
    host->async_handshake(asio::ssl::stream_base::server, [&](std::error_code ec) { host_shook = ec; });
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

  std::error_code take_back(ReplyLease& lease) {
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
  EXPECT_EQ(sent.stop, ReplyLease::Sent::Stop::done);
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
  std::error_code ignored;
  c.host->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  const std::string bytes(1000, 'x');
  auto sent = lease.seal_and_send(pellix::net::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                  std::chrono::milliseconds(5));
  EXPECT_EQ(sent.stop, ReplyLease::Sent::Stop::failed);
  EXPECT_TRUE(c.take_back(lease));
  EXPECT_FALSE(c.host->leased());
  EXPECT_TRUE(c.write("after"));
  EXPECT_NE(c.write("after"), std::errc::operation_in_progress);
}

}  // namespace
