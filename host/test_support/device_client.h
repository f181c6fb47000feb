#pragma once
// A device for the integration tests: it speaks the device protocol to a host over real TLS on
// loopback, with blocking calls and a read time-out, so a test reads like the conversation it checks.
//
//   DeviceClient phone(port);
//   auto hello = phone.call(Opcode::Hello, R"({"protocol":3,"device_name":"Phone"})");
//   auto token = phone.pair_without_pin();      // PairBegin, PairFinish
//   EXPECT_TRUE(phone.call(Opcode::List, R"({"path":""})").ok());

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "host_support.h"
#include "pellix/host/server/dispatch.h"

namespace pellix::host::testing {

// One reply frame as the device reads it.
struct Reply {
  std::uint8_t status = 0;
  std::string body;

  bool ok() const { return status == 0; }
  // The WireError of an error frame; empty texts for a success frame.
  std::string code() const;
  std::string message() const;
};

// The PBKDF2 rounds of the PIN proof as devices have them, written out here rather than taken from
// the host's code, so that a change there shows.
inline constexpr int devices_pin_proof_iterations = 600000;

// Independent of the host's own proof code: PBKDF2-HMAC-SHA256 of the PIN over the host id's bytes,
// then HMAC-SHA256 of the two nonces' bytes.
std::string device_pin_proof(std::string_view pin, std::string_view host_id, std::string_view client_nonce,
                             std::string_view server_nonce, int iterations = test_pin_proof_iterations);
// 64 random hex digits.
std::string random_nonce();
// A WriteChunk's body: the upload's id (its hex as WriteBegin told it), the offset, the bytes.
std::string chunk_body(std::string_view upload_hex, std::uint64_t offset, std::string_view data);

// 127.0.0.{last}: an address of loopback for a device of its own, as another machine on the network is.
inline asio::ip::address loopback_at(int last) { return asio::ip::make_address("127.0.0." + std::to_string(last)); }

class DeviceClient {
public:
  // Connects and completes the TLS handshake; reads give up after `read_limit`.
  explicit DeviceClient(std::uint16_t port, std::chrono::seconds read_limit = std::chrono::seconds(30));
  // The same from an address of the test's choosing (all of 127.0.0.0/8 is loopback).
  DeviceClient(std::uint16_t port, const asio::ip::address& from, std::chrono::seconds read_limit = std::chrono::seconds(30));
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // The host id the host's certificate stands for (the fingerprint of its public key).
  std::string peer_fingerprint();

  // A request frame; several may be sent before any reply is read.
  void send(std::uint8_t kind, std::string_view body = {});
  void send(Opcode kind, std::string_view body = {}) { send(static_cast<std::uint8_t>(kind), body); }
  // Bytes as they are, for frames the protocol does not allow.
  void send_raw(std::string_view bytes);
  Reply receive();
  // The start of a reply: an error frame whole, a success frame's length only, its body left unread
  // (a device that reads slowly).
  std::pair<Reply, std::uint64_t> receive_start();
  Reply call(Opcode kind, std::string_view body = {});
  Reply call(std::uint8_t kind, std::string_view body = {});
  // True once the host has closed the connection without a further frame.
  bool closed_by_host();
  // Reads and drops `size` bytes of what the host sent, as a device that reads only part of a reply.
  void skip(std::size_t size);
  // The bytes the host has sent that wait unread in this device's socket.
  std::size_t unread_bytes();
  // True once the host has reset the connection, though what it sent before may still wait unread.
  bool reset_by_host();
  // Keeps this device's socket from taking more than about `bytes` of what the host sends before it
  // is read, as a phone's would: a link that fills soon.
  void limit_receive_buffer(int bytes);
  // How a device lets go of its connection: a FIN and then the close; a reset; only its own side
  // shut, the socket kept but read no more.
  enum class Drop { close, reset, half_close };
  void drop(Drop how);

  // Pairing as a device does it. The PIN is asked of `pin_for` with the request id once PairBegin
  // has answered; none sends no proof. The proof takes `iterations` rounds, as the test hosts check
  // it. Returns the PairFinish reply.
  Reply pair(std::string_view host_id, const std::function<std::optional<std::string>(const std::string&)>& pin_for,
             std::string_view device_name = "Phone", std::string_view device_id = "",
             int iterations = test_pin_proof_iterations);
  // Pairs on a host that asks no PIN and answers the new device token.
  std::string pair_without_pin(std::string_view device_name = "Phone", std::string_view device_id = "");
  Reply auth(std::string_view token);

private:
  void read_exactly(void* data, std::size_t size);

  asio::io_context context_;
  asio::ssl::context tls_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::chrono::seconds read_limit_;
};

}  // namespace pellix::host::testing
