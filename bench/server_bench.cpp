// The device request service on loopback against a minimal Asio + OpenSSL server of the same frames
// in the same run: Ping round trips on one pipelined connection and across 200 connections, TLS
// handshakes, and the memory an idle authenticated connection costs. The speeds against the reference
// are printed after the table; the goal is at least 0.7x.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "ratio_reporter.h"
#include "run_on.h"

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/server.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/server/start.h"
#include "pellix/json/json.h"
#include "pellix/net/framing.h"
#include "pellix/net/tls.h"

namespace {

using namespace pellix;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Failures come back as the first element of the tuple instead of being thrown, so the echo
// server's coroutines can end quietly with co_return when a client leaves. The client coroutines
// use plain use_awaitable, where a failure throws and stops the run.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto loopback = asio::ip::make_address("127.0.0.1");
constexpr std::size_t workers = 4;

// A request is one kind byte, the body length in four bytes with the lowest first, then the body.
// A 300-byte body gives the length bytes 2C 01 00 00.
std::string request(std::uint8_t kind, std::string_view body = {}) {
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(kind);
  auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(length >> (8 * i));
  return frame.append(body);
}

// The reference: the same frames over the same TLS configuration, answered with an empty success
// frame and nothing else.
asio::awaitable<void> echo_connection(net::ServerTlsConfig tls, tcp::socket socket) {
  TlsStream stream(std::move(socket), *tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  if (hec) co_return;
  std::array<std::uint8_t, 5> header{};
  std::vector<std::uint8_t> body;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), tuple);
    if (ec) co_return;
    // The top byte is widened to unsigned before its shift, since 0x80 << 24 does not fit in an
    // int.
    std::uint32_t length = header[1] | header[2] << 8 | header[3] << 16 | std::uint32_t(header[4]) << 24;
    // The body is read only to be dropped: the next header starts right after it.
    body.resize(length);
    if (length > 0) {
      auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), tuple);
      if (bec) co_return;
    }
    // Nine zero bytes in the layout reply_of reads: a first byte of zero, then an eight-byte
    // length of zero.
    std::array<std::uint8_t, 9> reply{};
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply), tuple);
    if (wec) co_return;
  }
}

// The acceptor is held by reference and must outlive this coroutine; Servers owns it. The loop
// ends at the first failed accept.
asio::awaitable<void> echo_accept(tcp::acceptor& acceptor, net::ServerTlsConfig tls) {
  for (;;) {
    // Each connection gets a strand of its own, because the runtime has several threads and the
    // operations of one TLS stream must not overlap.
    tcp::socket socket(asio::any_io_executor(asio::make_strand(acceptor.get_executor())));
    auto [ec] = co_await acceptor.async_accept(socket, tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    // Taken before the co_spawn call, whose arguments are evaluated in no fixed order: the socket
    // could already be moved from.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, echo_connection(tls, std::move(socket)), asio::detached);
  }
}

// Starts both servers in this process, each on its own runtime built with the same arguments, so
// that neither borrows the other's threads. The runtimes are declared before the host and the
// acceptor and are therefore destroyed after them.
struct Servers {
  std::filesystem::path dir;
  std::unique_ptr<host::Runtime> host_runtime = std::make_unique<host::Runtime>(workers, 2);
  std::unique_ptr<host::Runtime> echo_runtime = std::make_unique<host::Runtime>(workers, 2);
  host::HostRef host;
  std::uint16_t host_port = 0;
  std::unique_ptr<tcp::acceptor> echo;
  std::uint16_t echo_port = 0;
  std::string token;

  Servers() {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto config = host::new_config("Bench").value();
    // open_device pairs without supplying a PIN.
    config.require_pin = false;
    auto path = dir / "host.json";
    (void)host::write_config(config, path);
    host::HostOptions options;
    options.executor = host_runtime->executor();
    options.blocking = &host_runtime->blocking_pool();
    host = host::start_host(config, path, options).value();
    // Port 0 lets the system pick a free port. It has to be read back before `bound` is moved into
    // the server coroutine below.
    auto bound = host::bind_server(host, 0, loopback).value();
    host_port = bound.local_address.port();
    host::SharingOptions sharing;
    sharing.discovery = std::nullopt;
    // The bench opens hundreds of connections from one address.
    sharing.connection.per_address_limit = std::numeric_limits<std::size_t>::max();
    // The lambda captures nothing and takes its arguments by value. Parameters are moved into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    host::spawn(host_runtime->executor(), [](host::BoundServer b, host::SharingOptions o) -> asio::awaitable<void> {
      co_await host::run_server(std::move(b), std::move(o));
    }(std::move(bound), std::move(sharing)));

    echo = std::make_unique<tcp::acceptor>(echo_runtime->executor(), tcp::endpoint(loopback, 0));
    echo_port = echo->local_endpoint().port();
    // The echo server presents the host's own identity, so handshakes on both sides do the same
    // certificate and key work.
    auto tls = net::server_tls_config(host->identity).value();
    asio::co_spawn(echo_runtime->executor(), echo_accept(*echo, tls), asio::detached);
  }
};

// Both servers start on the first call and are shared by all benchmarks and the idle measurement,
// which is why the token from one pairing serves them all.
Servers& servers() {
  static Servers s;
  return s;
}

// The client side of a measurement, run on the calling thread alone. Declare it before the streams
// it opens: their sockets belong to ctx and must be destroyed first.
struct Client {
  asio::io_context ctx;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  Client() { tls.set_verify_mode(asio::ssl::verify_none); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return bench::run_on(ctx, std::move(work));
  }
};

// The stream lives on the heap, so its address holds while callers move the pointer into a vector
// and coroutines refer to the stream.
asio::awaitable<std::unique_ptr<TlsStream>> open(asio::ssl::context& tls, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<TlsStream>(ex, tls);
  co_await stream->lowest_layer().async_connect({loopback, port}, asio::use_awaitable);
  // Without this, small frames could wait for an earlier acknowledgement, and the timings would
  // show that delay. The echo server sets it too.
  stream->lowest_layer().set_option(tcp::no_delay(true));
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return stream;
}

// Replies carry an eight-byte length where requests carry four. Only the body is returned; the
// first header byte is not passed on.
asio::awaitable<std::string> reply_of(TlsStream& stream) {
  std::array<std::uint8_t, 9> header{};
  co_await asio::async_read(stream, asio::buffer(header), asio::use_awaitable);
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= std::uint64_t(header[1 + i]) << (8 * i);
  std::string body(length, '\0');
  if (length) co_await asio::async_read(stream, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

// On the host a connection acts for a paired device, as every real one does.
asio::awaitable<std::unique_ptr<TlsStream>> open_device(asio::ssl::context& tls, std::uint16_t port, bool is_host) {
  auto stream = co_await open(tls, port);
  if (is_host) {
    auto& s = servers();
    // The first connection pairs and stores the token, later ones authenticate with it.
    // Connections must be opened one after another, or two could both find the token empty and
    // pair.
    if (s.token.empty()) {
      host::PairBeginRequest begin{std::string(64, 'a'), "Bench", ""};
      auto frame = request(3, json::write(begin));
      co_await asio::async_write(*stream, asio::buffer(frame), asio::use_awaitable);
      auto began = json::read<host::PairBeginReply>(co_await reply_of(*stream)).value();
      host::PairFinishRequest finish{began.request, std::nullopt, ""};
      frame = request(4, json::write(finish));
      co_await asio::async_write(*stream, asio::buffer(frame), asio::use_awaitable);
      s.token = json::read<host::PairFinishReply>(co_await reply_of(*stream)).value().token;
    } else {
      auto frame = request(5, json::write(host::AuthRequest{s.token}));
      co_await asio::async_write(*stream, asio::buffer(frame), asio::use_awaitable);
      // The reply must be consumed even though it is not used, or pings would take its bytes for
      // the first Ping reply.
      co_await reply_of(*stream);
    }
  }
  co_return stream;
}

// `rounds` batches of `depth` Pings written back to back, then their replies read.
asio::awaitable<int> pings(TlsStream& stream, int rounds, int depth) {
  std::string batch;
  for (int i = 0; i < depth; ++i) batch += request(1);
  // Counts on each Ping reply being a bare nine-byte header: a depth of 32 reads 288 bytes at
  // once.
  std::vector<std::uint8_t> replies(static_cast<std::size_t>(depth) * 9);
  for (int r = 0; r < rounds; ++r) {
    // Nothing is read until the whole batch is written, so `depth` must stay small enough for the
    // replies to wait in the socket buffers.
    co_await asio::async_write(stream, asio::buffer(batch), asio::use_awaitable);
    co_await asio::async_read(stream, asio::buffer(replies), asio::use_awaitable);
  }
  co_return rounds * depth;
}

std::uint16_t port_of(bool is_host) { return is_host ? servers().host_port : servers().echo_port; }

void pipelined(benchmark::State& state, bool is_host) {
  Client client;
  auto stream = client.run(open_device(client.tls, port_of(is_host), is_host));
  std::int64_t done = 0;
  // One iteration is 64 * 32 = 2048 Pings; connecting and pairing happened before the timed loop.
  for (auto _ : state) done += client.run(pings(*stream, 64, 32));
  state.SetItemsProcessed(done);
}

void concurrent(benchmark::State& state, bool is_host) {
  Client client;
  std::vector<std::unique_ptr<TlsStream>> streams;
  for (int i = 0; i < 200; ++i) streams.push_back(client.run(open_device(client.tls, port_of(is_host), is_host)));
  std::int64_t done = 0;
  for (auto _ : state) {
    int finished = 0;
    for (auto& s : streams) {
      // Only queues the work, as ctx is not running yet. The run below drives all 200 coroutines
      // to their end, 200 * 20 = 4000 Pings per iteration, on one thread, so the counters need no
      // lock.
      asio::co_spawn(client.ctx, pings(*s, 20, 1), [&](std::exception_ptr e, int n) {
        if (e) std::rethrow_exception(e);
        done += n;
        ++finished;
      });
    }
    // A context that has run out of work stays stopped, and run would return at once without this.
    client.ctx.restart();
    client.ctx.run();
    benchmark::DoNotOptimize(finished);
  }
  state.SetItemsProcessed(done);
}

// Uses open rather than open_device, so pairing and authentication are not timed. The Ping
// matters: under TLS 1.3 the client can finish its handshake before the server has, and the reply
// shows that the server is through.
asio::awaitable<int> handshakes(asio::ssl::context& tls, std::uint16_t port, int n) {
  for (int i = 0; i < n; ++i) {
    auto stream = co_await open(tls, port);
    auto frame = request(1);
    co_await asio::async_write(*stream, asio::buffer(frame), asio::use_awaitable);
    co_await reply_of(*stream);
  }
  co_return n;
}

void handshake(benchmark::State& state, bool is_host) {
  Client client;
  std::int64_t done = 0;
  for (auto _ : state) {
    int finished = 0;
    // Eight chains of eight connections, 64 handshakes per iteration with up to eight under way at
    // once.
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(client.ctx, handshakes(client.tls, port_of(is_host), 8), [&](std::exception_ptr e, int n) {
        if (e) std::rethrow_exception(e);
        done += n;
        ++finished;
      });
    }
    client.ctx.restart();
    client.ctx.run();
  }
  state.SetItemsProcessed(done);
}

// RatioReporter finds partners by name, so each pair must differ only by the suffix "Reference".
void BM_PingPipelined(benchmark::State& s) { pipelined(s, true); }
void BM_PingPipelinedReference(benchmark::State& s) { pipelined(s, false); }
void BM_Ping200Connections(benchmark::State& s) { concurrent(s, true); }
void BM_Ping200ConnectionsReference(benchmark::State& s) { concurrent(s, false); }
void BM_Handshake(benchmark::State& s) { handshake(s, true); }
void BM_HandshakeReference(benchmark::State& s) { handshake(s, false); }

// Wall time is needed because the servers work on other threads, which this thread's CPU time
// would miss. Both of a pair need the same options, since "/real_time" becomes part of the name. A
// reference at 10 ms against 12.5 ms prints 0.80x.
BENCHMARK(BM_PingPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPipelinedReference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ping200Connections)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ping200ConnectionsReference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandshakeReference)->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap bytes in use, the server's and the client's alike.
std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Heap per idle connection: `count` connections opened and left idle, then the growth divided.
double idle_bytes_per_connection(bool is_host, int count) {
  Client client;
  std::vector<std::unique_ptr<TlsStream>> streams;
  // The first one pairs on the host; it is not counted.
  streams.push_back(client.run(open_device(client.tls, port_of(is_host), is_host)));
  // Taken after the first connection, so that starting the servers and pairing stay out of the
  // growth.
  auto before = heap_in_use();
  for (int i = 0; i < count; ++i) streams.push_back(client.run(open_device(client.tls, port_of(is_host), is_host)));
  auto after = heap_in_use();
  // Converted before subtracting, as unsigned values would wrap if the heap had shrunk.
  return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both figures include the client's side, so their difference cancels it: 90 KiB against 60 KiB
  // leaves 30 KiB for the host.
  auto host_bytes = idle_bytes_per_connection(true, 200);
  auto echo_bytes = idle_bytes_per_connection(false, 200);
  std::printf("idle authenticated connection: %.1f KiB of heap (client side included); %.1f KiB beyond a bare TLS "
              "connection of the echo server (goal: under 64 KiB)\n",
              host_bytes / 1024, (host_bytes - echo_bytes) / 1024);
  benchmark::Shutdown();
  return 0;
}
