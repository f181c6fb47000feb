#pragma once
// The folder-archive stream: the reply to ReadBatch, many files in one body.
//
//   header, 12 bytes, never compressed:
//     0  magic "PLLX"
//     4  u16 version 1
//     6  u8  compressed: 1 when everything after byte 11 is one zstd frame
//     7  u8  zstd level 1..9 when compressed, else 0
//     8  u32 reserved 0
//   body, then one end byte 0:
//     file entry:    u8 1, u16 name length, name, u64 mtime (0 before 1970), u64 size, content
//     failure entry: u8 3, u16 name length, name, u64 0, u16 message length, message
//   All integers little-endian. Names are cleaned share paths ("!rejected/{index}" for a path the
//   check refused). A compressed body is one frame with long-distance matching and the content
//   checksum, written through a 32 KiB buffer.
//
// The stream is built whole in memory before its reply header is sent, so a batch whose files add up
// to more than the total limit is refused before anything is sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/limits.h"
#include "pellix/net/errors.h"

namespace asio {
class thread_pool;
}

namespace pellix::host {

class Vault;

inline constexpr std::uint16_t archive_version = 1;
inline constexpr std::size_t archive_header_bytes = 12;
inline constexpr std::size_t archive_initial_reserve = 4'194'304;
inline constexpr std::size_t archive_zstd_buffer = 32'768;
// Compression runs on zstd's own threads, in jobs of this size, while the stream is written.
inline constexpr int archive_zstd_workers = 4;
inline constexpr std::size_t archive_zstd_job = 8u << 20;

enum class ArchiveEntryKind : std::uint8_t { End = 0, File = 1, Failure = 3 };

// Appends the body of the stream to its buffer, through zstd when compressed.
class ArchiveWriter {
public:
  ArchiveWriter(ArchiveWriter&&) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) noexcept;
  ~ArchiveWriter();

  std::expected<void, net::ProtoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, net::ProtoError> write_u8(std::uint8_t v) { return write(std::span(&v, 1)); }
  std::expected<void, net::ProtoError> write_u16(std::uint16_t v);
  std::expected<void, net::ProtoError> write_u64(std::uint64_t v);
  // Bytes of the body so far, before compression.
  std::uint64_t body_bytes() const { return body_bytes_; }

private:
  friend std::expected<ArchiveWriter, net::ProtoError> write_archive_header(std::vector<std::uint8_t> buffer,
                                                                            bool compressed, std::uint8_t level,
                                                                            asio::thread_pool* keep_on);
  friend std::expected<std::vector<std::uint8_t>, net::ProtoError> finish_archive(ArchiveWriter writer);
  explicit ArchiveWriter(std::vector<std::uint8_t> buffer) : buffer_(std::move(buffer)) {}
  std::expected<void, net::ProtoError> drain(int mode, std::span<const std::uint8_t> bytes);
  std::expected<void, net::ProtoError> drain_pending();
  void release_compressor();

  std::vector<std::uint8_t> buffer_;
  void* zstd_ = nullptr;  // ZSTD_CCtx*, none when plain
  std::vector<std::uint8_t> staging_;
  std::vector<std::uint8_t> pending_;  // small writes, handed to zstd together
  std::uint64_t body_bytes_ = 0;
  asio::thread_pool* keep_on_ = nullptr;  // the compressor is kept for the next batch, released from here
};

// Appends the 12 header bytes; fails only when the compressor cannot be set up. With `keep_on`, the
// compressor is one a batch before left and is left for the next.
std::expected<ArchiveWriter, net::ProtoError> write_archive_header(std::vector<std::uint8_t> buffer, bool compressed,
                                                                   std::uint8_t level,
                                                                   asio::thread_pool* keep_on = nullptr);
// Kind, name length, name and value; a name over 4,096 bytes is refused.
std::expected<void, net::ProtoError> write_archive_entry(ArchiveWriter& writer, ArchiveEntryKind kind,
                                                         std::string_view name, std::uint64_t value);
// The end byte, then the end of the zstd frame.
std::expected<std::vector<std::uint8_t>, net::ProtoError> finish_archive(ArchiveWriter writer);

// The whole stream for the requested paths, each sorted by its UTF-8 bytes as sent. With a pool, files
// are found and read ahead on it while the stream is written, and what an earlier batch left is used;
// the stream is the same either way. A stream expected to be `expected_bytes` long (uncompressed) is
// written into a buffer reserved for it from the start.
std::expected<std::vector<std::uint8_t>, HostError> build_archive(const Vault& vault, std::vector<std::string> paths,
                                                                  bool accept_compression,
                                                                  std::optional<std::int32_t> preferred_level,
                                                                  std::uint64_t total_limit = archive_total_limit,
                                                                  asio::thread_pool* read_ahead = nullptr,
                                                                  std::uint64_t expected_bytes = 0);
// Leaves a stream's buffer, once sent, for the next batch built with the pool.
void keep_archive_buffer(std::vector<std::uint8_t> buffer, asio::thread_pool& pool);

// The zstd level of a batch's stream: the device's preferred one within 1 to 9, 1 when it names
// none; 0 for a plain stream.
std::uint8_t archive_level(bool accept_compression, std::optional<std::int32_t> preferred_level);

// What the stream build_archive would give for these paths with the files as they are now
// (uncompressed) comes to, found without reading them.
struct ArchiveSize {
  std::uint64_t stream = 0;        // its bytes
  std::uint64_t largest_file = 0;  // of the files in it
};
ArchiveSize archive_stream_size(const Vault& vault, std::vector<std::string> paths);
// What a batch holds while it is built at `level` (0: plain): its stream (at most the total limit),
// room for its files to grow meanwhile, the files read ahead and the one being copied in, and its
// compressor as measured at that level.
std::uint64_t archive_build_charge(const ArchiveSize& size, std::uint8_t level);

}  // namespace pellix::host
