/*
 * Builds reply headers, bounds declared body lengths, sorts read errors and paces body reads for
 * the frame coroutines. BodyBuffer asks for the whole request limit whatever the body's length,
 * and hands out a view of the front part. After a request, done_with() decides by that body's size
 * whether the memory stays.
 */
#include "framing.h"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace pellix::net {

namespace detail {

namespace {
// The first body piece; later pieces double the buffer, up to the declared length.
constexpr std::size_t first_body_piece = 64 * 1024;
}  // namespace

ReplyHeader reply_header(std::uint8_t status, std::uint64_t length) {
  ReplyHeader h{};
  h[0] = status;
  // Least significant byte first: a length of 258 gives 2, 1 and six zeros.
  for (std::size_t i = 0; i < 8; ++i) h[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return h;
}

std::expected<void, NetError> check_declared_length(std::uint64_t declared) {
  if (declared > max_request_body_bytes) {
    return std::unexpected<NetError>(NetError::Protocol{
        fmt::format("request declares {} bytes, over the {} byte limit", declared, max_request_body_bytes)});
  }
  return {};
}

NetError read_failure(std::error_code ec) {
  // A TLS peer that closes without close_notify ends the stream just the same.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return NetError::Io{early_eof_error()};
  return NetError::Io{IoError(ec)};
}

std::size_t next_body_size(std::size_t have, std::size_t declared) {
  // A 200,000 byte body is read up to 65,536, then 131,072, then 200,000. The outer min makes the
  // last step land exactly on the declared length, which ends the callers' loops.
  return std::min(declared, std::max(first_body_piece, have * 2));
}

std::string error_body(const WireError& error) {
  if (auto body = wire_error_json(error)) return std::move(*body);
  return std::string(unserialisable_error_body);
}

}  // namespace detail

std::expected<std::span<std::uint8_t>, NetError> BodyBuffer::room(std::size_t length) {
  if (auto reserved = bytes_.reserve(max_request_body_bytes); !reserved)
    return std::unexpected<NetError>(NetError::Io{std::move(reserved.error())});
  held_ = std::max(held_, length);
  return std::span<std::uint8_t>(bytes_.data(), length);
}

void BodyBuffer::done_with(std::size_t length) {
  if (length > kept_body_bytes) release();
}

void BodyBuffer::release() {
  if (held_ == 0) return;
  bytes_.release();
  held_ = 0;
}

}  // namespace pellix::net
