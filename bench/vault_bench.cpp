// The vault's file service. Over TLS on loopback against a plain Asio + OpenSSL server of the same
// frames in the same run: Read of a 1 GiB file in 16 MiB requests (goal: at least 0.8x the
// reference) and a 1 GiB upload in 16 MiB chunks, verified at the commit (goal: at least 0.7x).
// Without the network: a ReadBatch stream of 10,000 small files against `tar -c | zstd -3` of the same
// folder (goal: no slower than 1.5 times the reference, so at least 0.67x) and a listing of a folder
// of 100,000 entries (entries per second).
//
// The host shares on 127.0.0.1 only, with discovery off; run it inside a loopback-only network
// namespace all the same (host/tests/isolated.sh). The files go to TMPDIR: on a slow disk both
// uploads wait for the disk, so TMPDIR=/dev/shm measures the service itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellix/host/archive.h"
#include "pellix/host/files.h"
#include "pellix/host/runtime.h"
#include "pellix/host/server.h"
#include "pellix/host/server_replies.h"
#include "pellix/host/server_requests.h"
#include "pellix/host/settings.h"
#include "pellix/host/state.h"
#include "pellix/json/json.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "pellix/net/tls.h"
#include "ratio_reporter.h"

namespace fs = std::filesystem;
using namespace pellix::host;

namespace {

constexpr int small_files = 10'000;
constexpr int listed_entries = 100'000;

struct Folder {
  fs::path path;
  explicit Folder(std::string_view what) {
    path = fs::temp_directory_path() / fmt::format("pellix-vault-bench-{}-{}", what, ::getpid());
    fs::create_directories(path);
    path = fs::canonical(path);
  }
  ~Folder() {
    std::error_code error;
    fs::remove_all(path, error);
  }
};

// Small files of text-like content, a few hundred bytes to a few KiB each, in 100 folders.
struct SmallFiles : Folder {
  std::vector<std::string> paths;
  SmallFiles() : Folder("batch") {
    for (int i = 0; i < small_files; ++i) {
      auto rel = fmt::format("d{:02}/file-{:05}.txt", i % 100, i);
      fs::create_directories(path / rel.substr(0, 3));
      std::ofstream out(path / rel, std::ios::binary);
      for (int line = 0; line < 4 + i % 40; ++line) out << fmt::format("line {} of file {} says {}\n", line, i, i * line);
      paths.push_back(std::move(rel));
    }
  }
};

struct ManyEntries : Folder {
  ManyEntries() : Folder("list") {
    for (int i = 0; i < listed_entries; ++i) std::ofstream(path / fmt::format("entry-{:06}.mkv", i));
  }
};

SmallFiles& small() {
  static SmallFiles made;
  return made;
}

void BM_ReadBatch(benchmark::State& state) {
  auto& files = small();
  VaultRoot vault{files.path, "Bench", true};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto stream = build_archive(vault, files.paths, true, 3);
    if (!stream) state.SkipWithError("the archive failed");
    bytes = stream ? stream->size() : 0;
    benchmark::DoNotOptimize(stream);
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}

void BM_ReadBatchReference(benchmark::State& state) {
  auto& files = small();
  auto command = fmt::format("tar -c -C '{}' . | zstd -3 -q -c > /dev/null", files.path.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar or zstd failed");
  }
}

void BM_List(benchmark::State& state) {
  static ManyEntries folder;
  VaultRoot vault{folder.path, "Bench", true};
  for (auto _ : state) {
    auto entries = list_folder(vault, "");
    if (!entries || entries->size() != listed_entries) state.SkipWithError("the listing failed");
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(listed_entries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}


// ---- Transfers over TLS on loopback ----

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto loopback = asio::ip::make_address("127.0.0.1");
constexpr std::uint64_t big_size = std::uint64_t{1} << 30;
constexpr std::size_t piece = std::size_t{16} << 20;  // one Read request, one upload chunk
constexpr std::uint8_t read_kind = 8, begin_kind = 10, chunk_kind = 11, commit_kind = 12;

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(at[i]) << (8 * i);
  return v;
}

std::string frame_header(std::uint8_t kind, std::size_t length) {
  std::string header(5, '\0');
  header[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>(length >> (8 * i));
  return header;
}

// The reference: a Read carries [offset][length] and is answered with the file's bytes; a chunk
// carries [id][offset][data] and is written at its offset, into a new file when the offset is 0 (as
// the host writes each upload into a new file). No paths, rights, counters or hashes.
asio::awaitable<void> plain_connection(pellix::net::ServerTlsConfig tls, tcp::socket socket, int read_fd,
                                       fs::path upload_path) {
  int write_fd = -1;
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{write_fd};
  TlsStream stream(std::move(socket), *tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  if (hec) co_return;
  std::array<std::uint8_t, 5> header{};
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> data;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), tuple);
    if (ec) co_return;
    std::uint32_t length = header[1] | header[2] << 8 | header[3] << 16 | std::uint32_t(header[4]) << 24;
    body.resize(length);
    if (length > 0) {
      auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), tuple);
      if (bec) co_return;
    }
    std::array<std::uint8_t, 9> reply{};
    std::size_t payload = 0;
    if (header[0] == read_kind && length >= 16) {
      auto offset = get_u64(body.data());
      auto count = static_cast<std::size_t>(get_u64(body.data() + 8));
      data.resize(count);
      auto got = ::pread(read_fd, data.data(), count, static_cast<off_t>(offset));
      payload = got > 0 ? static_cast<std::size_t>(got) : 0;
      for (int i = 0; i < 8; ++i) reply[1 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
    } else if (header[0] == chunk_kind && length >= 24) {
      auto offset = get_u64(body.data() + 16);
      if (offset == 0) {
        if (write_fd >= 0) ::close(write_fd);
        ::unlink(upload_path.c_str());
        write_fd = ::open(upload_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      }
      if (::pwrite(write_fd, body.data() + 24, length - 24, static_cast<off_t>(offset)) < 0) co_return;
    }
    std::array<asio::const_buffer, 2> out{asio::buffer(reply), asio::buffer(data.data(), payload)};
    auto [wec, wn] = co_await asio::async_write(stream, out, tuple);
    if (wec) co_return;
  }
}

struct Transfers {
  Folder data{"data"};
  Folder vault{"vault"};
  std::unique_ptr<Runtime> host_runtime = std::make_unique<Runtime>(4, 4);
  std::unique_ptr<Runtime> plain_runtime = std::make_unique<Runtime>(4, 2);
  HostRef host;
  std::uint16_t host_port = 0;
  std::unique_ptr<tcp::acceptor> plain;
  std::uint16_t plain_port = 0;
  int read_fd = -1;
  std::string token;
  std::string chunk;          // 16 MiB of data, sent 64 times
  std::string upload_blake3;  // of the whole upload

  Transfers() {
    chunk.resize(piece);
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (auto& c : chunk) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    {
      std::ofstream out(vault.path / "big.bin", std::ios::binary);
      for (std::uint64_t done = 0; done < big_size; done += piece) out.write(chunk.data(), static_cast<std::streamsize>(piece));
    }
    pellix::net::Blake3 whole;
    for (std::uint64_t done = 0; done < big_size; done += piece) whole.update(std::string_view(chunk));
    auto digest = whole.finish();
    upload_blake3 = pellix::net::hex_encode(pellix::net::ByteView(digest));

    auto config = new_config("Bench").value();
    config.require_pin = false;
    config.vault_path = vault.path;
    auto path = data.path / "host.json";
    (void)write_config(config, path);
    HostOptions options;
    options.executor = host_runtime->executor();
    options.blocking = &host_runtime->blocking_pool();
    host = start_host(config, path, options).value();
    auto bound = bind_server(host, 0, loopback).value();
    host_port = bound.local_address.port();
    SharingOptions sharing;
    sharing.bind_address = loopback;
    sharing.discovery = std::nullopt;
    spawn(host_runtime->executor(), [](BoundServer b, SharingOptions o) -> asio::awaitable<void> {
      co_await run_server(std::move(b), std::move(o));
    }(std::move(bound), std::move(sharing)));

    read_fd = ::open((vault.path / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    plain = std::make_unique<tcp::acceptor>(plain_runtime->executor(), tcp::endpoint(loopback, 0));
    plain_port = plain->local_endpoint().port();
    auto tls = pellix::net::server_tls_config(host->identity).value();
    asio::co_spawn(plain_runtime->executor(), accept(tls), asio::detached);
  }

  asio::awaitable<void> accept(pellix::net::ServerTlsConfig tls) {
    for (;;) {
      tcp::socket socket(asio::any_io_executor(asio::make_strand(plain->get_executor())));
      auto [ec] = co_await plain->async_accept(socket, tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      auto ex = socket.get_executor();
      asio::co_spawn(ex, plain_connection(tls, std::move(socket), read_fd, data.path / "plain-upload.bin"), asio::detached);
    }
  }
};

// Made on first use and never taken down while tasks run on it; main removes its folders.
Transfers* made_transfers = nullptr;
Transfers& transfers() {
  if (!made_transfers) made_transfers = new Transfers;
  return *made_transfers;
}

void remove_transfer_folders() {
  if (!made_transfers) return;
  std::error_code error;
  fs::remove_all(made_transfers->vault.path, error);
  fs::remove_all(made_transfers->data.path, error);
}

struct Client {
  asio::io_context ctx;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<TlsStream> stream;
  std::vector<std::uint8_t> reply;

  Client() { tls.set_verify_mode(asio::ssl::verify_none); }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ctx.restart();
    ctx.run();
    return std::move(*out);
  }

  asio::awaitable<bool> open(std::uint16_t port) {
    stream = std::make_unique<TlsStream>(co_await asio::this_coro::executor, tls);
    co_await stream->lowest_layer().async_connect({loopback, port}, asio::use_awaitable);
    stream->lowest_layer().set_option(tcp::no_delay(true));
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return true;
  }

  // Sends one request of `kind` with `head` then `data` as its body; true when the reply succeeded.
  asio::awaitable<bool> call(std::uint8_t kind, std::string_view head, std::string_view data = {}) {
    auto header = frame_header(kind, head.size() + data.size());
    std::array<asio::const_buffer, 3> out{asio::buffer(header), asio::buffer(head), asio::buffer(data)};
    co_await asio::async_write(*stream, out, asio::use_awaitable);
    std::array<std::uint8_t, 9> top{};
    co_await asio::async_read(*stream, asio::buffer(top), asio::use_awaitable);
    reply.resize(static_cast<std::size_t>(get_u64(top.data() + 1)));
    if (!reply.empty()) co_await asio::async_read(*stream, asio::buffer(reply), asio::use_awaitable);
    co_return top[0] == 0;
  }

  std::string_view text() const { return {reinterpret_cast<const char*>(reply.data()), reply.size()}; }

  // On the host the connection acts for a paired device, as every real one does. Bodies are named
  // values: g++ 12 destroys a temporary inside a co_await expression twice.
  asio::awaitable<bool> sign_in() {
    auto& t = transfers();
    if (t.token.empty()) {
      PairBeginRequest begin{std::string(64, 'a'), "Bench", ""};
      const std::string begin_body = pellix::json::write(begin);
      if (!co_await call(3, begin_body)) co_return false;
      auto began = pellix::json::read<PairBeginReply>(text()).value();
      PairFinishRequest finish{began.request, std::nullopt, ""};
      const std::string finish_body = pellix::json::write(finish);
      if (!co_await call(4, finish_body)) co_return false;
      t.token = pellix::json::read<PairFinishReply>(text()).value().token;
      co_return true;
    }
    const std::string auth_body = pellix::json::write(AuthRequest{t.token});
    co_return co_await call(5, auth_body);
  }
};

asio::awaitable<std::uint64_t> read_whole(Client& c, bool is_host) {
  std::uint64_t got = 0;
  for (std::uint64_t offset = 0; offset < big_size; offset += piece) {
    std::string head;
    if (is_host) {
      head = pellix::json::write(ReadRequest{"big.bin", offset, piece});
    } else {
      put_u64(head, offset);
      put_u64(head, piece);
    }
    if (!co_await c.call(read_kind, head)) co_return 0;
    got += c.reply.size();
  }
  co_return got;
}

asio::awaitable<std::uint64_t> upload_whole(Client& c, bool is_host) {
  auto& t = transfers();
  std::string id(16, '\0');
  if (is_host) {
    WriteBeginRequest begin{"upload.bin", big_size, true, std::nullopt};
    const std::string begin_body = pellix::json::write(begin);
    if (!co_await c.call(begin_kind, begin_body)) co_return 0;
    auto begun = pellix::json::read<WriteBeginReply>(c.text()).value();
    auto raw = pellix::net::parse_upload_id(begun.upload).value();
    id.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  std::uint64_t sent = 0;
  for (std::uint64_t offset = 0; offset < big_size; offset += piece) {
    std::string head = id;
    put_u64(head, offset);
    if (!co_await c.call(chunk_kind, head, t.chunk)) co_return 0;
    sent += piece;
  }
  if (is_host) {
    WriteCommitRequest commit{pellix::net::hex_encode(std::string_view(id)), t.upload_blake3, std::nullopt};
    const std::string commit_body = pellix::json::write(commit);
    if (!co_await c.call(commit_kind, commit_body)) co_return 0;
  }
  co_return sent;
}

void transfer(benchmark::State& state, bool is_host, asio::awaitable<std::uint64_t> (*work)(Client&, bool)) {
  auto& t = transfers();
  Client c;
  c.run(c.open(is_host ? t.host_port : t.plain_port));
  if (is_host && !c.run(c.sign_in())) {
    state.SkipWithError("the host did not take the device");
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto done = c.run(work(c, is_host));
    if (done != big_size) {
      state.SkipWithError(fmt::format("a transfer failed: {}", c.text()).c_str());
      return;
    }
    bytes += static_cast<std::int64_t>(done);
  }
  state.SetBytesProcessed(bytes);
}

void BM_Read1GiB(benchmark::State& s) { transfer(s, true, read_whole); }
void BM_Read1GiBReference(benchmark::State& s) { transfer(s, false, read_whole); }
void BM_Upload1GiB(benchmark::State& s) { transfer(s, true, upload_whole); }
void BM_Upload1GiBReference(benchmark::State& s) { transfer(s, false, upload_whole); }

}  // namespace

BENCHMARK(BM_Read1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read1GiBReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Upload1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Upload1GiBReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference runs in child processes, so both are timed by the clock on the wall.
BENCHMARK(BM_ReadBatch)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBatchReference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  remove_transfer_folders();
  benchmark::Shutdown();
}
