// The vault's file service as a device sees it, over TLS on loopback, each against a plain reference in
// the same run:
//   Read of a 1 GiB file in 16 MiB requests, one at a time   vs the file as one plain TLS stream served
//                                                               by socat (goal: at least 0.85x)
//   upload of 1 GiB: WriteBegin, 16 MiB chunks one at a     vs the same bytes as one plain TLS stream
//   time, verified WriteCommit, on the drive when it is        that socat writes into a file on the
//   answered                                                   same drive, synced to it at its end
//                                                               (goal: at least 0.7x)
//   ReadBatch of 10,000 text files of 1-16 KiB, zstd 3      vs `tar -c | zstd -3` of the same files
//                                                               (goal: at least 0.8x, by time)
// For Read and upload the device client is a process of its own (pellix_transfer_client, plain OpenSSL)
// and the reference a separate process, so the host is measured against a server that owes nothing to
// it, by the same client. Host and reference runs alternate, three of each; the best of each counts
// and the ratio is theirs. The figures of a client and a reference inside this process stay beside
// them (the InProcess benchmarks). The device client sends one request at a time and waits for its
// reply, as devices do. Besides: the process's resident memory during 50 concurrent uploads
// (BM_ConcurrentUploads; run it on its own with --benchmark_filter=Concurrent; the size of each upload
// is PELLIX_BENCH_CONCURRENT_MIB, default 128), and a listing of a folder of 100,000 entries (entries
// per second).
//
// The host shares on 127.0.0.1 only, with discovery off; run it inside a loopback-only network
// namespace all the same (host/server/tests/isolated.sh). The files go to TMPDIR. Needs socat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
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

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_on.h"

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/server.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/server/requests.h"
#include "pellix/host/server/start.h"
#include "pellix/host/vault/archive.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/json/json.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "pellix/net/tls.h"
#include "pellix/platform/process.h"
#include "pellix/platform/file_system.h"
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

struct ManyEntries : Folder {
  ManyEntries() : Folder("list") {
    for (int i = 0; i < listed_entries; ++i) std::ofstream(path / fmt::format("entry-{:06}.mkv", i));
  }
};

void BM_List(benchmark::State& state) {
  static ManyEntries folder;
  const Vault vault(VaultRoot(folder.path, "Bench", pellix::platform::system_files()));
  for (auto _ : state) {
    auto entries = vault.list("");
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
constexpr std::size_t plain_piece = std::size_t{1} << 20;
constexpr std::uint8_t read_kind = 8, batch_kind = 9, begin_kind = 10, chunk_kind = 11, commit_kind = 12;
constexpr int concurrent_uploads = 50;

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

// The references: no frames and no requests, only the bytes. A connection starts with one byte: 'R' is
// answered with the whole file, read and written in 1 MiB pieces; 'U' is followed by the bytes of an
// upload, written into a new file in 1 MiB pieces as they arrive, and answered with one byte once all
// of them are in the file and it is synced to the drive, as a commit is.
asio::awaitable<void> plain_connection(pellix::net::ServerTlsConfig tls, tcp::socket socket, int read_fd,
                                       fs::path upload_path) {
  TlsStream stream(std::move(socket), *tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  if (hec) co_return;
  std::vector<std::uint8_t> data(plain_piece);
  for (;;) {
    std::array<std::uint8_t, 1> what{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(what), tuple);
    if (ec) co_return;
    if (what[0] == 'R') {
      for (std::uint64_t at = 0; at < big_size; at += plain_piece) {
        auto got = ::pread(read_fd, data.data(), plain_piece, static_cast<off_t>(at));
        if (got <= 0) co_return;
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(data.data(), static_cast<std::size_t>(got)), tuple);
        if (wec) co_return;
      }
    } else if (what[0] == 'U') {
      ::unlink(upload_path.c_str());
      int fd = ::open(upload_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) co_return;
      bool ok = true;
      for (std::uint64_t at = 0; ok && at < big_size; at += plain_piece) {
        auto [rec, rn] = co_await asio::async_read(stream, asio::buffer(data), tuple);
        ok = !rec && ::write(fd, data.data(), rn) == static_cast<ssize_t>(rn);
      }
      ok = ok && ::fsync(fd) == 0;
      ::close(fd);
      if (!ok) co_return;
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(what), tuple);
      if (wec) co_return;
    } else {
      co_return;
    }
  }
}

// Text-like files of 1 to 16 KiB in 100 folders.
struct SmallFiles {
  std::vector<std::string> paths;
  void make(const fs::path& root) {
    for (int i = 0; i < small_files; ++i) {
      auto rel = fmt::format("batch/d{:02}/file-{:05}.txt", i % 100, i);
      fs::create_directories(root / rel.substr(0, 9));
      std::size_t size = 1024 + static_cast<std::size_t>(i) * 7919 % (15 * 1024 + 1);
      std::string text;
      for (int line = 0; text.size() < size; ++line) text += fmt::format("line {} of file {} says {}\n", line, i, i * line);
      text.resize(size);
      std::ofstream(root / rel, std::ios::binary) << text;
      paths.push_back(std::move(rel));
    }
  }
};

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
  fs::path pem = data.path / "identity.pem";
  std::string token;
  std::string chunk;          // 16 MiB of data, sent 64 times
  std::string upload_blake3;  // of the whole upload
  SmallFiles batch;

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
    upload_blake3 = hash_of(big_size);
    batch.make(vault.path);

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
    write_pem(host->identity, pem);
  }

  // The host's certificate and key, for socat: the references present the host's own identity.
  static void write_pem(const pellix::net::HostIdentity& identity, const fs::path& path) {
    const unsigned char* c = identity.cert_der.data();
    X509* cert = d2i_X509(nullptr, &c, static_cast<long>(identity.cert_der.size()));
    const unsigned char* k = identity.key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(identity.key_der.size()));
    FILE* out = std::fopen(path.c_str(), "w");
    if (cert && key && out) {
      PEM_write_X509(out, cert);
      PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    if (out) std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // The hash of an upload of `size` bytes made of the chunk repeated.
  std::string hash_of(std::uint64_t size) const {
    pellix::net::Blake3 whole;
    for (std::uint64_t done = 0; done < size; done += piece) whole.update(std::string_view(chunk));
    auto digest = whole.finish();
    return pellix::net::hex_encode(pellix::net::ByteView(digest));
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

asio::ssl::context& client_tls() {
  static asio::ssl::context tls = [] {
    asio::ssl::context made{asio::ssl::context::tls_client};
    made.set_verify_mode(asio::ssl::verify_none);
    return made;
  }();
  return tls;
}

// One device connection; its coroutines run on whichever executor starts them.
struct Client {
  std::unique_ptr<TlsStream> stream;
  std::vector<std::uint8_t> reply;

  asio::awaitable<bool> open(std::uint16_t port) {
    stream = std::make_unique<TlsStream>(co_await asio::this_coro::executor, client_tls());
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

using pellix::bench::run_on;

asio::awaitable<std::uint64_t> host_read(Client& c) {
  std::uint64_t got = 0;
  for (std::uint64_t offset = 0; offset < big_size; offset += piece) {
    const std::string head = pellix::json::write(ReadRequest{"big.bin", offset, piece});
    if (!co_await c.call(read_kind, head)) co_return 0;
    got += c.reply.size();
  }
  co_return got;
}

asio::awaitable<std::uint64_t> plain_read(Client& c) {
  static const std::uint8_t start = 'R';
  co_await asio::async_write(*c.stream, asio::buffer(&start, 1), asio::use_awaitable);
  c.reply.resize(piece);
  std::uint64_t got = 0;
  while (got < big_size) got += co_await asio::async_read(*c.stream, asio::buffer(c.reply), asio::use_awaitable);
  co_return got;
}

asio::awaitable<std::uint64_t> host_upload_named(Client& c, std::string name, std::uint64_t size, std::string blake3) {
  auto& t = transfers();
  WriteBeginRequest begin{std::move(name), size, true, std::nullopt};
  const std::string begin_body = pellix::json::write(begin);
  if (!co_await c.call(begin_kind, begin_body)) co_return 0;
  auto begun = pellix::json::read<WriteBeginReply>(c.text()).value();
  auto raw = pellix::net::parse_upload_id(begun.upload).value();
  const std::string id(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::uint64_t sent = 0;
  for (std::uint64_t offset = 0; offset < size; offset += piece) {
    std::string head = id;
    put_u64(head, offset);
    if (!co_await c.call(chunk_kind, head, t.chunk)) co_return 0;
    sent += piece;
  }
  WriteCommitRequest commit{pellix::net::hex_encode(std::string_view(id)), std::move(blake3), std::nullopt};
  const std::string commit_body = pellix::json::write(commit);
  if (!co_await c.call(commit_kind, commit_body)) co_return 0;
  co_return sent;
}

asio::awaitable<std::uint64_t> host_upload(Client& c) {
  std::string name = "upload.bin";
  std::string blake3 = transfers().upload_blake3;
  co_return co_await host_upload_named(c, std::move(name), big_size, std::move(blake3));
}

asio::awaitable<std::uint64_t> plain_upload(Client& c) {
  auto& t = transfers();
  static const std::uint8_t start = 'U';
  co_await asio::async_write(*c.stream, asio::buffer(&start, 1), asio::use_awaitable);
  for (std::uint64_t sent = 0; sent < big_size; sent += piece)
    co_await asio::async_write(*c.stream, asio::buffer(t.chunk), asio::use_awaitable);
  std::uint8_t done = 0;
  co_await asio::async_read(*c.stream, asio::buffer(&done, 1), asio::use_awaitable);
  co_return big_size;
}

void transfer(benchmark::State& state, bool is_host, asio::awaitable<std::uint64_t> (*work)(Client&)) {
  auto& t = transfers();
  asio::io_context ctx;
  Client c;
  run_on(ctx, c.open(is_host ? t.host_port : t.plain_port));
  if (is_host && !run_on(ctx, c.sign_in())) {
    state.SkipWithError("the host did not take the device");
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto done = run_on(ctx, work(c));
    if (done != big_size) {
      state.SkipWithError(fmt::format("a transfer failed: {}", c.text()).c_str());
      return;
    }
    bytes += static_cast<std::int64_t>(done);
  }
  state.SetBytesProcessed(bytes);
}

void BM_Read1GiBInProcess(benchmark::State& s) { transfer(s, true, host_read); }
void BM_Read1GiBInProcessReference(benchmark::State& s) { transfer(s, false, plain_read); }
void BM_Upload1GiBInProcess(benchmark::State& s) { transfer(s, true, host_upload); }
void BM_Upload1GiBInProcessReference(benchmark::State& s) { transfer(s, false, plain_upload); }

// ---- The device client and the references in processes of their own ----

using pellix::platform::Child;
using pellix::platform::ProcessCommand;
using pellix::platform::Stdio;

// The token of the paired device, pairing it on first use.
const std::string& device_token() {
  auto& t = transfers();
  if (t.token.empty()) {
    asio::io_context ctx;
    Client c;
    run_on(ctx, c.open(t.host_port));
    if (!run_on(ctx, c.sign_in())) t.token.clear();
  }
  return t.token;
}

fs::path program_on_path(std::string_view name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    auto candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return fs::path("/usr/bin") / name;
}

struct ClientRun {
  double mb_per_second = 0;
  std::uint64_t bytes = 0;
};

// One run of the transfer client to its end; none when it failed.
std::optional<ClientRun> run_client(std::vector<std::string> args) {
  asio::io_context ctx;
  ProcessCommand command{PELLIX_TRANSFER_CLIENT, std::move(args), Stdio::Null, Stdio::Pipe, Stdio::Inherit, true};
  auto child = Child::spawn(ctx.get_executor(), command);
  if (!child) return std::nullopt;
  auto work = [](Child& c) -> asio::awaitable<std::optional<ClientRun>> {
    auto text = co_await pellix::platform::read_to_end(*c.stdout_pipe());
    auto status = co_await c.wait();
    if (!text || !status || !status->success()) co_return std::nullopt;
    ClientRun run;
    std::istringstream(*text) >> run.mb_per_second >> run.bytes;
    co_return run;
  };
  return run_on(ctx, work(*child));
}

// A port on loopback that nothing listens on now.
std::uint16_t free_port() {
  asio::io_context ctx;
  tcp::acceptor probe(ctx, tcp::endpoint(loopback, 0));
  return probe.local_endpoint().port();
}

// Whether a socket of this network namespace listens on 127.0.0.1:port.
bool listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const auto wanted = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

// Starts socat with the arguments made for a free port, runs the client against that port once
// socat listens, and waits for socat's end: it serves one connection, and a file it writes is whole
// once it has ended. `finish`, when given, runs as soon as the client has ended; the seconds it
// answers count as the transfer's, and none fails the run.
std::optional<ClientRun> against_socat(const std::function<std::vector<std::string>(std::uint16_t)>& socat_args,
                                       const std::function<std::vector<std::string>(std::uint16_t)>& client_args,
                                       const std::function<std::optional<double>()>& finish = {}) {
  static const fs::path socat = program_on_path("socat");
  asio::io_context ctx;
  const auto port = free_port();
  ProcessCommand command{socat, socat_args(port), Stdio::Null, Stdio::Null, Stdio::Inherit, true};
  auto child = Child::spawn(ctx.get_executor(), command);
  if (!child) return std::nullopt;
  for (int i = 0; i < 500 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!listening(port)) return std::nullopt;
  auto run = run_client(client_args(port));
  if (run && finish) {
    auto seconds = finish();
    if (!seconds) return std::nullopt;
    const double transfer = static_cast<double>(run->bytes) / (run->mb_per_second * 1e6);
    run->mb_per_second = static_cast<double>(run->bytes) / ((transfer + *seconds) * 1e6);
  }
  // Its status says nothing: socat counts a reader that leaves without closing the stream as a failure.
  auto ended = run_on(ctx, child->wait_for(std::chrono::seconds(30)));
  if (!ended || !*ended) return std::nullopt;
  return run;
}

std::string tls_listen(std::uint16_t port) {
  return fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,verify=0,cert={}", port, transfers().pem.string());
}

// Host and reference alternate, three runs each (one of each per iteration, the order swapped every
// time); the iteration's time is the host's, and the best of each gives the ratio.
void against_reference(benchmark::State& state, const std::function<std::optional<ClientRun>()>& host,
                       const std::function<std::optional<ClientRun>()>& reference) {
  if (device_token().empty()) {
    state.SkipWithError("the host did not take the device");
    return;
  }
  double best_host = 0, best_reference = 0;
  std::int64_t bytes = 0;
  bool host_first = true;
  for (auto _ : state) {
    std::optional<ClientRun> h, r;
    if (host_first) h = host();
    r = reference();
    if (!host_first) h = host();
    host_first = !host_first;
    if (!h || !r || h->bytes != big_size || r->bytes != big_size || h->mb_per_second <= 0) {
      state.SkipWithError("a transfer failed");
      return;
    }
    fmt::print(stderr, "  host {:.0f} MB/s, reference {:.0f} MB/s\n", h->mb_per_second, r->mb_per_second);
    best_host = std::max(best_host, h->mb_per_second);
    best_reference = std::max(best_reference, r->mb_per_second);
    state.SetIterationTime(static_cast<double>(big_size) / (h->mb_per_second * 1e6));
    bytes += static_cast<std::int64_t>(big_size);
  }
  state.SetBytesProcessed(bytes);
  state.counters["host_MBps"] = best_host;
  state.counters["reference_MBps"] = best_reference;
  state.counters["ratio"] = best_reference > 0 ? best_host / best_reference : 0;
}

void BM_Read1GiB(benchmark::State& state) {
  auto& t = transfers();
  const auto size = std::to_string(big_size);
  against_reference(
      state,
      [&] { return run_client({"host", std::to_string(t.host_port), device_token(), "big.bin", size}); },
      [&] {
        return against_socat(
            [&](std::uint16_t port) {
              return std::vector<std::string>{"-b", "1048576", "-u", "FILE:" + (t.vault.path / "big.bin").string(),
                                              tls_listen(port)};
            },
            [&](std::uint16_t port) { return std::vector<std::string>{"raw", std::to_string(port), size}; });
      });
}

// The seconds a sync of the whole file takes; none when it fails.
std::optional<double> sync_seconds(const fs::path& file) {
  const auto started = std::chrono::steady_clock::now();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The upload's source is the vault's big file, which holds the same bytes. socat has no way to sync
// what it wrote: the file is synced the moment the client is done, socat having written all of it by
// then (it closes the stream only after), and the sync's time is the reference's too.
void BM_Upload1GiB(benchmark::State& state) {
  auto& t = transfers();
  const auto source = (t.vault.path / "big.bin").string();
  const auto written = t.vault.path / "reference-upload.bin";
  against_reference(
      state,
      [&] { return run_client({"upload", std::to_string(t.host_port), device_token(), "upload.bin", source, t.upload_blake3}); },
      [&] {
        std::error_code ignored;
        fs::remove(written, ignored);
        auto run = against_socat(
            [&](std::uint16_t port) {
              return std::vector<std::string>{"-b", "1048576", "-u", tls_listen(port), "CREATE:" + written.string()};
            },
            [&](std::uint16_t port) { return std::vector<std::string>{"send", std::to_string(port), source}; },
            [&] { return sync_seconds(written); });
        if (run && fs::file_size(written, ignored) != big_size) run.reset();
        fs::remove(written, ignored);
        return run;
      });
}

void BM_ReadBatch(benchmark::State& state) {
  auto& t = transfers();
  asio::io_context ctx;
  Client c;
  run_on(ctx, c.open(t.host_port));
  if (!run_on(ctx, c.sign_in())) {
    state.SkipWithError("the host did not take the device");
    return;
  }
  BatchRequest request;
  request.paths = t.batch.paths;
  request.accept_compression = true;
  request.preferred_level = 3;
  const std::string body = pellix::json::write(request);
  for (auto _ : state) {
    if (!run_on(ctx, c.call(batch_kind, body))) state.SkipWithError(fmt::format("the batch failed: {}", c.text()).c_str());
  }
  state.counters["stream_bytes"] = static_cast<double>(c.reply.size());
}

void BM_ReadBatchReference(benchmark::State& state) {
  auto& t = transfers();
  auto command = fmt::format("tar -c -C '{}' batch | zstd -3 -q -c > /dev/null", t.vault.path.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar or zstd failed");
  }
}

// The archive alone, without the connection: where the ReadBatch time goes (0 plain, 1 compressed).
void BM_BuildArchive(benchmark::State& state) {
  auto& t = transfers();
  const Vault vault(VaultRoot(t.vault.path, "Bench", pellix::platform::system_files()));
  const bool compressed = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto stream = build_archive(vault, t.batch.paths, compressed, 3, archive_total_limit, &t.host_runtime->blocking_pool());
    if (!stream) state.SkipWithError("the archive failed");
    else bytes = stream->size();
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

asio::awaitable<void> concurrent_upload(Client& c, std::string name, std::uint64_t size, std::string blake3,
                                        std::atomic<int>& failed) {
  co_await c.open(transfers().host_port);
  bool ok = co_await c.sign_in();
  if (ok) ok = co_await host_upload_named(c, std::move(name), size, std::move(blake3)) == size;
  if (!ok) ++failed;
}

// 50 devices upload at once while the process's resident memory is sampled. The clients add little of
// their own: they share one 16 MiB chunk.
void BM_ConcurrentUploads(benchmark::State& state) {
  auto& t = transfers();
  std::uint64_t mib = 128;
  if (const char* given = std::getenv("PELLIX_BENCH_CONCURRENT_MIB")) mib = std::stoull(given);
  const std::uint64_t size = std::max<std::uint64_t>(1, (mib << 20) / piece) * piece;
  const auto blake3 = t.hash_of(size);
  {
    asio::io_context ctx;
    Client first;
    run_on(ctx, first.open(t.host_port));
    if (!run_on(ctx, first.sign_in())) {
      state.SkipWithError("the host did not take the device");
      return;
    }
  }
  std::uint64_t before = 0;
  std::atomic<std::uint64_t> peak{0};
  std::atomic<int> failed{0};
  for (auto _ : state) {
    asio::io_context ctx;
    std::vector<Client> clients(concurrent_uploads);
    for (int i = 0; i < concurrent_uploads; ++i)
      asio::co_spawn(ctx, concurrent_upload(clients[static_cast<std::size_t>(i)], fmt::format("concurrent-{:02}.bin", i),
                                            size, blake3, failed),
                     asio::detached);
    before = resident_bytes();
    peak = before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
    for (auto& thread : threads) thread.join();
    done = true;
    sampler.join();
    std::error_code ignored;
    for (int i = 0; i < concurrent_uploads; ++i) fs::remove(t.vault.path / fmt::format("concurrent-{:02}.bin", i), ignored);
  }
  if (failed) state.SkipWithError("an upload failed");
  state.counters["upload_mib"] = static_cast<double>(size >> 20);
  state.counters["rss_before_mib"] = static_cast<double>(before >> 20);
  state.counters["rss_peak_mib"] = static_cast<double>(peak >> 20);
  state.counters["rss_growth_mib"] = static_cast<double>((peak - before) >> 20);
  state.counters["chunks_in_flight_mib"] = static_cast<double>(concurrent_uploads * (piece >> 20));
}

}  // namespace

BENCHMARK(BM_Read1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Upload1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Read1GiBInProcess)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Read1GiBInProcessReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Upload1GiBInProcess)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Upload1GiBInProcessReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The reference runs in child processes, so both are timed by the clock on the wall.
BENCHMARK(BM_ReadBatch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadBatchReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BuildArchive)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentUploads)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pellix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  remove_transfer_folders();
  benchmark::Shutdown();
}
