#pragma once
// Frames of the device protocol, on any Asio stream (plain TCP in tests, TLS in the host).
//
//   request (device to host): [kind u8][body length u32 LE][body]
//   reply   (host to device): [status u8: 0 success, 1 error][body length u64 LE][body]
//
// Frames follow each other back to back with no other framing. An error reply's body is the
// WireError JSON.
//
// The coroutines take what they keep by value; byte views must outlive the awaited call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "errors.h"
#include "pellix/platform/memory.h"
#include "protocol.h"

namespace pellix::net {

inline constexpr std::size_t request_header_bytes = 5;
inline constexpr std::size_t reply_header_bytes = 9;
inline constexpr std::uint64_t max_request_body_bytes = 64ull << 20;  // 67,108,864: accepted; one more is not
inline constexpr std::uint8_t reply_success = 0;
inline constexpr std::uint8_t reply_error = 1;
// Stands in when a WireError cannot be serialised, so an error reply is never lost.
inline constexpr std::string_view unserialisable_error_body = R"({"code":"io","message":"unserialisable error"})";

// Bodies up to this size stay in a connection's buffer after their request: a 16 MiB chunk with its
// 24 header bytes, and anything smaller. A larger body's memory is given back at once.
inline constexpr std::size_t kept_body_bytes = (16u << 20) + 4096;

struct RequestFrame {
  std::uint8_t kind = 0;  // not checked here: the dispatcher knows the kinds
  Bytes body;
};

struct RequestHeader {
  std::uint8_t kind = 0;
  std::uint32_t length = 0;  // within the limit
};

// A connection's body buffer, kept from one request to the next. Bodies are read into one reserved
// range that is backed by memory only as far as bytes have arrived, so growing copies nothing and
// fills nothing, and a declared length alone costs nothing.
class BodyBuffer {
public:
  // Room for a body of `length` bytes, at most the request limit; the content is not kept.
  std::expected<std::span<std::uint8_t>, NetError> room(std::size_t length);
  // Called once a request is done with its body: an unusually large one is given back.
  void done_with(std::size_t length);
  // Gives all memory back, as a connection that has gone quiet does.
  void release();
  // The bytes that may be backed by memory: the largest body since the last release.
  std::size_t held() const { return held_; }

private:
  platform::ReservedBytes bytes_;
  std::size_t held_ = 0;
};

namespace detail {

using ReplyHeader = std::array<std::uint8_t, reply_header_bytes>;
ReplyHeader reply_header(std::uint8_t status, std::uint64_t length);

// A declared body over the limit, else nothing.
std::expected<void, NetError> check_declared_length(std::uint64_t declared);
// End of stream (plain or TLS) becomes "early eof"; anything else keeps its system text.
NetError read_failure(std::error_code ec);
// How large the body buffer is allowed to be once `have` bytes have arrived: the buffer grows
// with the bytes actually received, so a header alone never costs the whole declared size.
std::size_t next_body_size(std::size_t have, std::size_t declared);
// The serialised WireError, or the fixed fallback body.
std::string error_body(const WireError& error);

template <class Stream, class Buffers>
asio::awaitable<std::expected<void, NetError>> write_all(Stream& stream, Buffers buffers) {
  auto total = asio::buffer_size(buffers);
  auto [ec, written] = co_await asio::async_write(stream, buffers, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected<NetError>(NetError::Io{IoError(ec)});
  if (written != total) co_return std::unexpected<NetError>(NetError::Io{write_zero_error()});
  co_return std::expected<void, NetError>{};
}

}  // namespace detail

// The kind and the declared length; a length over the limit is refused before any body byte is read.
template <class Stream>
asio::awaitable<std::expected<RequestHeader, NetError>> read_request_header(Stream& stream) {
  std::array<std::uint8_t, request_header_bytes> header{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(detail::read_failure(ec));
  std::uint32_t declared = std::uint32_t(header[1]) | std::uint32_t(header[2]) << 8 | std::uint32_t(header[3]) << 16 |
                           std::uint32_t(header[4]) << 24;
  if (auto ok = detail::check_declared_length(declared); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return RequestHeader{header[0], declared};
}

// The body of the request whose header was just read, in `buffer`; the view holds until the buffer is
// used again. It is read in the same growing pieces as a frame's own body.
template <class Stream>
asio::awaitable<std::expected<ByteView, NetError>> read_request_body(Stream& stream, RequestHeader header,
                                                                     BodyBuffer& buffer) {
  if (header.length == 0) co_return ByteView{};
  auto room = buffer.room(header.length);
  if (!room) co_return std::unexpected(std::move(room.error()));
  std::size_t have = 0;
  while (have < header.length) {
    auto size = detail::next_body_size(have, header.length);
    auto [read_ec, got] = co_await asio::async_read(stream, asio::buffer(room->data() + have, size - have),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (read_ec) co_return std::unexpected(detail::read_failure(read_ec));
    have = size;
  }
  co_return ByteView(room->data(), header.length);
}

template <class Stream>
asio::awaitable<std::expected<RequestFrame, NetError>> read_request_frame(Stream& stream) {
  auto header = co_await read_request_header(stream);
  if (!header) co_return std::unexpected(std::move(header.error()));

  RequestFrame frame;
  frame.kind = header->kind;
  std::size_t declared = header->length;
  std::size_t have = 0;
  while (have < declared) {
    auto size = detail::next_body_size(have, declared);
    frame.body.resize(size);
    auto [read_ec, got] = co_await asio::async_read(stream, asio::buffer(frame.body.data() + have, size - have),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (read_ec) co_return std::unexpected(detail::read_failure(read_ec));
    have = size;
  }
  co_return frame;
}

// A success reply with its whole body; Asio's writes complete only once the bytes are handed to
// the socket (through the TLS layer), so finishing the write is the flush.
template <class Stream>
asio::awaitable<std::expected<void, NetError>> write_reply_frame(Stream& stream, ByteView body) {
  auto header = detail::reply_header(reply_success, body.size());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body.data(), body.size())};
  co_return co_await detail::write_all(stream, buffers);
}

template <class Stream>
asio::awaitable<std::expected<void, NetError>> write_reply_frame(Stream& stream, std::string_view body) {
  co_return co_await write_reply_frame(stream, as_bytes(body));
}

// Only the header of a success reply; the caller then writes exactly `length` body bytes.
template <class Stream>
asio::awaitable<std::expected<void, NetError>> write_reply_header(Stream& stream, std::uint64_t length) {
  auto header = detail::reply_header(reply_success, length);
  co_return co_await detail::write_all(stream, asio::buffer(header));
}

template <class Stream>
asio::awaitable<std::expected<void, NetError>> write_error_frame(Stream& stream, WireError error) {
  auto body = detail::error_body(error);
  auto header = detail::reply_header(reply_error, body.size());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body)};
  co_return co_await detail::write_all(stream, buffers);
}

template <class Stream>
asio::awaitable<std::expected<void, NetError>> write_error_frame(Stream& stream, ErrorCode code,
                                                                 std::string message) {
  WireError error{code, std::move(message)};
  co_return co_await write_error_frame(stream, std::move(error));
}

}  // namespace pellix::net
