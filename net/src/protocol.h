#pragma once
// Small helpers every request passes through: the share-relative path check, hex text,
// constant-time comparison, and the upload id and WriteChunk body parsers.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace pellix::net {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::size_t max_share_path_bytes = 4096;
inline constexpr std::size_t upload_id_bytes = 16;
// [upload id, 16][offset, u64 LE][data, the rest]
inline constexpr std::size_t chunk_header_bytes = 24;

using UploadId = std::array<std::uint8_t, upload_id_bytes>;

// Turns a path a device sent ("/" or "\" between segments) into segments joined by "/", or refuses
// it with UnsafePath "<path as received>: <reason>".
std::expected<std::string, ProtoError> clean_share_path(std::string_view path);

std::string hex_encode(ByteView bytes);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }
// Either case; Malformed on an odd length or a non-digit.
std::expected<Bytes, ProtoError> hex_decode(std::string_view text);

// Time depends only on the lengths, never on where equal-length inputs differ.
bool constant_time_eq(ByteView a, ByteView b);
inline bool constant_time_eq(std::string_view a, std::string_view b) {
  return constant_time_eq(as_bytes(a), as_bytes(b));
}

std::expected<UploadId, ProtoError> parse_upload_id(std::string_view text);

struct ChunkPayload {
  UploadId upload_id;
  std::uint64_t offset;
  ByteView data;  // a view into the body passed in
};
std::expected<ChunkPayload, ProtoError> split_chunk_payload(ByteView body);

}  // namespace pellix::net
