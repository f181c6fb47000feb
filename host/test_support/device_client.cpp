/*
 * Plays the device's side of the protocol over TLS with blocking calls. A request is a kind byte,
 * a four-byte little-endian length and the body; a reply is a status byte, an eight-byte
 * little-endian length and the body. call() is send() followed by receive(), and pairing and
 * authentication are built on it. Replies carry no request id, so they must be taken in the order
 * they arrive. Reads go through read_exactly, which runs the io_context under the read limit;
 * connecting, the handshake and writes have no limit.
 */
#include "device_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <stdexcept>
#include <system_error>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "pellix/host/server/replies.h"
#include "pellix/json/json.h"
#include "pellix/net/protocol.h"

namespace pellix::host::testing {

namespace {

struct WireErrorBody {
  std::string code;
  std::string message;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("WireError", field("code", &WireErrorBody::code), field("message", &WireErrorBody::message));
  }
};

std::optional<WireErrorBody> wire_error(const Reply& reply) {
  if (reply.ok()) return std::nullopt;
  auto read = json::read<WireErrorBody>(reply.body);
  // A malformed error body throws, since an empty code would look like a success frame.
  if (!read) throw std::runtime_error("an error frame that is no WireError: " + reply.body);
  return *read;
}

std::string hex(const unsigned char* data, std::size_t size) {
  return net::hex_encode(net::ByteView(data, size));
}

}  // namespace

std::string Reply::code() const {
  auto e = wire_error(*this);
  return e ? e->code : std::string();
}

std::string Reply::message() const {
  auto e = wire_error(*this);
  return e ? e->message : std::string();
}

std::string device_pin_proof(std::string_view pin, std::string_view host_id, std::string_view client_nonce,
                             std::string_view server_nonce, int iterations) {
  auto salt = net::hex_decode(host_id);
  auto client = net::hex_decode(client_nonce);
  auto server = net::hex_decode(server_nonce);
  if (!salt || !client || !server) throw std::runtime_error("a proof needs hex host id and nonces");
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt->data(), static_cast<int>(salt->size()), iterations,
                    EVP_sha256(), sizeof key, key);
  // The order counts: client nonce first, then server nonce, both as decoded bytes; swapped, they
  // give another tag.
  net::Bytes message(*client);
  message.insert(message.end(), server->begin(), server->end());
  unsigned char tag[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key, sizeof key, message.data(), message.size(), tag, &length);
  return hex(tag, length);
}

std::string random_nonce() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

std::string chunk_body(std::string_view upload_hex, std::uint64_t offset, std::string_view data) {
  auto id = net::parse_upload_id(upload_hex).value();
  std::string body(reinterpret_cast<const char*>(id.data()), id.size());
  // Little-endian: offset 258 (0x0102) becomes 02 01 and six zero bytes. The data needs no length
  // of its own, as it runs to the end of the frame.
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>(offset >> (8 * i)));
  body.append(data);
  return body;
}

DeviceClient::DeviceClient(std::uint16_t port, std::chrono::seconds read_limit)
    : tls_(asio::ssl::context::tls_client), stream_(context_, tls_), read_limit_(read_limit) {
  tls_.set_verify_mode(asio::ssl::verify_none);  // devices pin the host id instead
  stream_.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true));
  stream_.handshake(asio::ssl::stream_base::client);
}

DeviceClient::DeviceClient(std::uint16_t port, const asio::ip::address& from, std::chrono::seconds read_limit)
    : tls_(asio::ssl::context::tls_client), stream_(context_, tls_), read_limit_(read_limit) {
  tls_.set_verify_mode(asio::ssl::verify_none);
  auto& socket = stream_.lowest_layer();
  socket.open(asio::ip::tcp::v4());
  // The source address must be bound before connecting, and bind needs an open socket, hence the
  // explicit open above. Port 0 lets the system choose a free one.
  socket.bind({from, 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  stream_.handshake(asio::ssl::stream_base::client);
}

// Hashes the DER form of the certificate's public key, algorithm included, and not the
// certificate, so a new certificate over the same key keeps its fingerprint. Empty when the peer
// showed no certificate.
std::string DeviceClient::peer_fingerprint() {
  X509* cert = SSL_get0_peer_certificate(stream_.native_handle());
  if (!cert) return {};
  unsigned char* der = nullptr;
  // With `der` null the call allocates the buffer, which is freed below; `cert` is only borrowed
  // from the connection and must not be freed.
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[32];
  EVP_Digest(der, static_cast<std::size_t>(length), digest, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return hex(digest, sizeof digest);
}

void DeviceClient::send(std::uint8_t kind, std::string_view body) {
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(kind);
  auto length = static_cast<std::uint32_t>(body.size());
  // A body of 300 bytes (0x012C) gives the length bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(length >> (8 * i));
  frame.append(body);
  send_raw(frame);
}

void DeviceClient::send_raw(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes.data(), bytes.size())); }

// Turns an asynchronous read into a blocking one with a time limit. `done` stays empty until the
// handler has run, which tells a time-out from a finished or failed read.
void DeviceClient::read_exactly(void* data, std::size_t size) {
  std::optional<std::error_code> done;
  asio::async_read(stream_, asio::buffer(data, size), [&](std::error_code ec, std::size_t) { done = ec; });
  // The context stops whenever it runs out of work, so without a restart the next run would return
  // at once.
  context_.restart();
  context_.run_for(read_limit_);
  if (!done) {
    std::error_code ignored;
    // The pending read still points at `data` and `done`. It is cancelled and its handler run to
    // the end before the throw takes both away.
    stream_.lowest_layer().cancel(ignored);
    context_.restart();
    context_.run();
    throw std::runtime_error("the host did not answer in time");
  }
  if (*done) throw std::system_error(*done, "reading a reply");
}

std::pair<Reply, std::uint64_t> DeviceClient::receive_start() {
  unsigned char header[9];
  read_exactly(header, sizeof header);
  std::uint64_t length = 0;
  // Length bytes 05 01 and six zeros give 5 + 256 = 261.
  for (int i = 0; i < 8; ++i) length |= std::uint64_t(header[1 + i]) << (8 * i);
  Reply reply;
  reply.status = header[0];
  // The body of a success frame is still in the stream here; the caller must read or skip `length`
  // bytes before asking for the next reply.
  if (reply.ok()) return {std::move(reply), length};
  reply.body.resize(length);
  if (length > 0) read_exactly(reply.body.data(), reply.body.size());
  return {std::move(reply), length};
}

Reply DeviceClient::receive() {
  auto [reply, length] = receive_start();
  if (reply.ok()) {
    reply.body.resize(length);
    if (length > 0) read_exactly(reply.body.data(), reply.body.size());
  }
  // A structured binding is not moved implicitly on return, so without std::move the body would be
  // copied.
  return std::move(reply);
}

Reply DeviceClient::call(Opcode kind, std::string_view body) { return call(static_cast<std::uint8_t>(kind), body); }

Reply DeviceClient::call(std::uint8_t kind, std::string_view body) {
  send(kind, body);
  return receive();
}

void DeviceClient::skip(std::size_t size) {
  std::string bytes(size, '\0');
  read_exactly(bytes.data(), bytes.size());
}

// Counts what waits in the kernel's buffer: encrypted TLS records with their overhead, without
// anything the TLS layer has already taken in. A failed query answers 0.
std::size_t DeviceClient::unread_bytes() {
  int n = 0;
  if (::ioctl(stream_.lowest_layer().native_handle(), FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

bool DeviceClient::reset_by_host() {
  tcp_info info{};
  socklen_t size = sizeof info;
  // Asking the kernel for the connection's state consumes no data, so a reset shows even with
  // bytes still unread. After a mere FIN from the host the state would be CLOSE_WAIT.
  if (::getsockopt(stream_.lowest_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

void DeviceClient::limit_receive_buffer(int bytes) {
  stream_.lowest_layer().set_option(asio::socket_base::receive_buffer_size(bytes));
}

// Works on the TCP socket beneath TLS, so in none of the three ways does the host get a TLS
// close_notify.
void DeviceClient::drop(Drop how) {
  auto& socket = stream_.lowest_layer();
  std::error_code ignored;
  switch (how) {
    case Drop::close:
      // The FIN goes out before the close, because Linux answers a close over unread data with a
      // reset.
      socket.shutdown(asio::socket_base::shutdown_send, ignored);
      socket.close(ignored);
      return;
    case Drop::reset:
      // A linger time of zero makes the close throw away unsent data and send a reset.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      return;
    case Drop::half_close:
      socket.shutdown(asio::socket_base::shutdown_send, ignored);
      return;
  }
}

bool DeviceClient::closed_by_host() {
  char byte = 0;
  try {
    read_exactly(&byte, 1);
  } catch (const std::system_error&) {
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
  return false;
}

Reply DeviceClient::pair(std::string_view host_id,
                         const std::function<std::optional<std::string>(const std::string&)>& pin_for,
                         std::string_view device_name, std::string_view device_id, int iterations) {
  PairBeginRequest begin{random_nonce(), std::string(device_name), std::string(device_id)};
  auto began = call(Opcode::PairBegin, json::write(begin));
  // A refused PairBegin is handed back as it is, without asking for a PIN.
  if (!began.ok()) return began;
  auto reply = json::read<PairBeginReply>(began.body);
  if (!reply) throw std::runtime_error("a PairBegin reply that does not read: " + began.body);
  PairFinishRequest finish;
  finish.request = reply->request;
  if (auto pin = pin_for(reply->request))
    finish.proof = device_pin_proof(*pin, host_id, begin.client_nonce, reply->server_nonce, iterations);
  return call(Opcode::PairFinish, json::write(finish));
}

std::string DeviceClient::pair_without_pin(std::string_view device_name, std::string_view device_id) {
  // The host id may be empty here: it is decoded only for a proof, and without a PIN none is made.
  auto finished = pair("", [](const std::string&) { return std::nullopt; }, device_name, device_id);
  if (!finished.ok()) throw std::runtime_error("pairing failed: " + finished.body);
  auto reply = json::read<PairFinishReply>(finished.body);
  if (!reply) throw std::runtime_error("a PairFinish reply that does not read: " + finished.body);
  return reply->token;
}

Reply DeviceClient::auth(std::string_view token) { return call(Opcode::Auth, json::write(AuthRequest{std::string(token)})); }

}  // namespace pellix::host::testing
