// One TLS client for the vault benchmark, in a process of its own: it pulls or pushes a file either
// through the host's device protocol or through a plain TLS stream, with the same receive loop and
// buffers both ways, so two figures differ only by the server. No project code: the client must cost
// the same whoever serves it.
//
//   transfer_client host PORT TOKEN PATH SIZE            Auth, then Read requests of 16 MiB until SIZE bytes
//   transfer_client raw PORT SIZE                        read SIZE bytes of a plain TLS stream
//   transfer_client upload PORT TOKEN PATH FILE BLAKE3   WriteBegin (overwrite), 16 MiB WriteChunks, WriteCommit
//   transfer_client send PORT FILE                       write FILE to a plain TLS stream, then close it
//   transfer_client batch PORT TOKEN BODYFILE            one ReadBatch with the body in BODYFILE
//
// Prints the rate in MB/s (batch: the seconds and the reply's bytes); exits 2 on a failure of the link,
// 3 on an error reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t request_bytes = std::size_t{16} << 20;  // one Read, one chunk
constexpr std::size_t plain_bytes = std::size_t{1} << 20;     // one write of the plain stream

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "transfer_client: %s\n", what);
  std::exit(2);
}

SSL* connect_tls(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) fail("handshake failed");
  return ssl;
}

void read_exact(SSL* ssl, std::uint8_t* at, std::size_t n) {
  while (n > 0) {
    int got = SSL_read(ssl, at, static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30)));
    if (got <= 0) fail("read failed");
    at += got;
    n -= static_cast<std::size_t>(got);
  }
}

void write_all(SSL* ssl, const std::string& bytes) {
  if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) fail("write failed");
}

std::string frame(std::uint8_t kind, const std::string& body) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(kind);
  auto n = static_cast<std::uint32_t>(body.size());
  std::memcpy(&out[1], &n, 4);
  return out + body;
}

// One reply into `buf`; its body's length.
std::uint64_t reply(SSL* ssl, std::vector<std::uint8_t>& buf) {
  std::uint8_t head[9];
  read_exact(ssl, head, sizeof head);
  std::uint64_t n = 0;
  std::memcpy(&n, head + 1, 8);
  if (n > buf.size()) buf.resize(n);
  read_exact(ssl, buf.data(), n);
  if (head[0] != 0) {
    std::fprintf(stderr, "transfer_client: error reply: %.*s\n", static_cast<int>(n), reinterpret_cast<char*>(buf.data()));
    std::exit(3);
  }
  return n;
}

void sign_in(SSL* ssl, const std::string& token, std::vector<std::uint8_t>& buf) {
  write_all(ssl, frame(5, "{\"token\":\"" + token + "\"}"));
  reply(ssl, buf);
}

// Sends the end of the stream and waits for the peer's.
void close_stream(SSL* ssl) {
  SSL_shutdown(ssl);
  char byte;
  while (SSL_read(ssl, &byte, 1) > 0) {
  }
}

std::uint64_t file_size(FILE* f) {
  std::fseek(f, 0, SEEK_END);
  auto size = static_cast<std::uint64_t>(std::ftell(f));
  std::fseek(f, 0, SEEK_SET);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  std::vector<std::uint8_t> buf(request_bytes);
  SSL* ssl = connect_tls(port);
  auto started = std::chrono::steady_clock::now();
  std::uint64_t total = 0;

  if (mode == "batch" && argc >= 5) {
    FILE* f = std::fopen(argv[4], "rb");
    if (!f) fail("cannot open the body");
    std::string body(file_size(f), '\0');
    if (std::fread(body.data(), 1, body.size(), f) != body.size()) fail("cannot read the body");
    sign_in(ssl, argv[3], buf);
    started = std::chrono::steady_clock::now();
    write_all(ssl, frame(9, body));
    total = reply(ssl, buf);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.4f %llu\n", seconds, static_cast<unsigned long long>(total));
    return 0;
  }

  if (mode == "upload" && argc >= 7) {
    FILE* f = std::fopen(argv[5], "rb");
    if (!f) fail("cannot open the file");
    const std::uint64_t size = file_size(f);
    const std::string path = argv[4], hash = argv[6];
    sign_in(ssl, argv[3], buf);
    started = std::chrono::steady_clock::now();
    write_all(ssl, frame(10, "{\"path\":\"" + path + "\",\"size\":" + std::to_string(size) + ",\"overwrite\":true}"));
    std::uint64_t n = reply(ssl, buf);
    std::string begun(reinterpret_cast<char*>(buf.data()), n);
    auto at = begun.find("\"upload\":\"");
    if (at == std::string::npos) fail("no upload id");
    const std::string upload = begun.substr(at + 10, 32);
    std::string id(16, '\0');
    for (int i = 0; i < 16; ++i) id[i] = static_cast<char>(std::strtol(upload.substr(2 * i, 2).c_str(), nullptr, 16));
    std::string chunk;
    while (total < size) {
      std::uint64_t m = std::min<std::uint64_t>(request_bytes, size - total);
      chunk.resize(24 + m);
      std::memcpy(&chunk[0], id.data(), 16);
      std::memcpy(&chunk[16], &total, 8);
      if (std::fread(&chunk[24], 1, m, f) != m) fail("cannot read the file");
      write_all(ssl, frame(11, chunk));
      reply(ssl, buf);
      total += m;
    }
    write_all(ssl, frame(12, "{\"upload\":\"" + upload + "\",\"blake3\":\"" + hash + "\"}"));
    reply(ssl, buf);
  } else if (mode == "send") {
    FILE* f = std::fopen(argv[3], "rb");
    if (!f) fail("cannot open the file");
    std::string piece(plain_bytes, '\0');
    started = std::chrono::steady_clock::now();
    for (;;) {
      std::size_t m = std::fread(piece.data(), 1, piece.size(), f);
      if (m == 0) break;
      if (SSL_write(ssl, piece.data(), static_cast<int>(m)) != static_cast<int>(m)) fail("write failed");
      total += m;
    }
    // Done once the server has the stream's end and has closed its side: all is in its file.
    close_stream(ssl);
  } else if (mode == "raw") {
    const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
    started = std::chrono::steady_clock::now();
    while (total < size) {
      int got = SSL_read(ssl, buf.data(), static_cast<int>(std::min<std::uint64_t>(buf.size(), size - total)));
      if (got <= 0) break;
      total += static_cast<std::uint64_t>(got);
    }
  } else if (mode == "host" && argc >= 6) {
    const std::string path = argv[4];
    const std::uint64_t size = std::strtoull(argv[5], nullptr, 10);
    sign_in(ssl, argv[3], buf);
    started = std::chrono::steady_clock::now();
    while (total < size) {
      std::uint64_t n = std::min<std::uint64_t>(request_bytes, size - total);
      write_all(ssl, frame(8, "{\"path\":\"" + path + "\",\"offset\":" + std::to_string(total) +
                                   ",\"length\":" + std::to_string(n) + "}"));
      total += reply(ssl, buf);
    }
  } else {
    return 2;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A plain stream is closed as TLS closes, so that its server ends without a failure.
  if (mode == "raw") close_stream(ssl);
  std::printf("%.0f %llu\n", static_cast<double>(total) / seconds / 1e6, static_cast<unsigned long long>(total));
  return 0;
}
