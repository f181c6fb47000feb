/*
 * Packs a set of vault files into one in-memory byte stream, optionally compressed with zstd.
 * build_archive resolves, opens and reads each path in turn and passes entries to an
 * ArchiveWriter, which appends to its buffer directly or through a zstd context. The order is
 * fixed: the header first, since it also sets up the compressor, then entries, then
 * finish_archive, which writes the end mark and closes the zstd frame. A file that can't be read
 * becomes a failure entry and the rest go on, while a size over a limit or a writer error ends the
 * whole archive.
 */
#include "pellix/host/archive.h"

#include <algorithm>

#include <fmt/format.h>
#include <zstd.h>

#include "pellix/host/files.h"
#include "pellix/host/media/order.h"
#include "pellix/host/state.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/files.h"

namespace pellix::host {

namespace {

// `code` must be a result that ZSTD_isError accepted. Its text goes into the message, because
// zstd's codes are not errno values and io_error alone would not tell them apart.
std::unexpected<net::ProtoError> zstd_failure(std::size_t code) {
  return std::unexpected(net::ProtoError(net::ProtoError::Io{platform::IoError::with_text(
      fmt::format("compression failed: {}", ZSTD_getErrorName(code)), std::make_error_code(std::errc::io_error))}));
}

std::unexpected<HostError> as_host(net::ProtoError e) { return std::unexpected(HostError::proto(std::move(e))); }

net::ByteView text_bytes(std::string_view text) { return net::as_bytes(text); }

}  // namespace

// The context is a raw pointer that the destructor frees, so the source is left with null;
// otherwise both writers would free it.
ArchiveWriter::ArchiveWriter(ArchiveWriter&& o) noexcept
    : buffer_(std::move(o.buffer_)),
      zstd_(std::exchange(o.zstd_, nullptr)),
      staging_(std::move(o.staging_)),
      body_bytes_(o.body_bytes_) {}

ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&& o) noexcept {
  if (this != &o) {
    // The context held so far has no other owner, so it is freed before the pointer is
    // overwritten.
    if (zstd_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
    buffer_ = std::move(o.buffer_);
    zstd_ = std::exchange(o.zstd_, nullptr);
    staging_ = std::move(o.staging_);
    body_bytes_ = o.body_bytes_;
  }
  return *this;
}

ArchiveWriter::~ArchiveWriter() {
  if (zstd_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
}

// Feeds `bytes` to the compressor and appends what comes out to buffer_, one staging_ full at a
// time. staging_ must have been sized beforehand, for without room there the loop can't move on.
std::expected<void, net::ProtoError> ArchiveWriter::drain(int mode, std::span<const std::uint8_t> bytes) {
  auto* cctx = static_cast<ZSTD_CCtx*>(zstd_);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
    std::size_t left = ZSTD_compressStream2(cctx, &out, &in, static_cast<ZSTD_EndDirective>(mode));
    if (ZSTD_isError(left)) return zstd_failure(left);
    buffer_.insert(buffer_.end(), staging_.data(), staging_.data() + out.pos);
    // When continuing, it is enough that the input is consumed: zstd may keep output back for a
    // later call. When ending, `left` counts what is still to be flushed, so the loop runs until
    // it is 0 and the frame is complete.
    bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
    if (done) return {};
  }
}

std::expected<void, net::ProtoError> ArchiveWriter::write(std::span<const std::uint8_t> bytes) {
  // Counted before compression, so the total limit in build_archive applies to the unpacked size,
  // however well the content shrinks.
  body_bytes_ += bytes.size();
  if (!zstd_) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  return drain(ZSTD_e_continue, bytes);
}

// Low byte first whatever the machine's own order: 0x0102 goes out as 02 01.
std::expected<void, net::ProtoError> ArchiveWriter::write_u16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  return write(b);
}

std::expected<void, net::ProtoError> ArchiveWriter::write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return write(b);
}

std::expected<ArchiveWriter, net::ProtoError> write_archive_header(std::vector<std::uint8_t> buffer, bool compressed,
                                                                   std::uint8_t level) {
  const std::uint8_t header[archive_header_bytes] = {
      'P', 'L', 'L', 'X', static_cast<std::uint8_t>(archive_version), static_cast<std::uint8_t>(archive_version >> 8),
      static_cast<std::uint8_t>(compressed ? 1 : 0), static_cast<std::uint8_t>(compressed ? level : 0), 0, 0, 0, 0};
  // The header goes straight into the buffer and stays uncompressed, so a reader can learn from
  // its flag whether the rest is a zstd frame.
  buffer.insert(buffer.end(), std::begin(header), std::end(header));
  ArchiveWriter writer(std::move(buffer));
  if (!compressed) return writer;
  auto* cctx = ZSTD_createCCtx();
  if (!cctx)
    return std::unexpected(net::ProtoError(net::ProtoError::Io{platform::IoError::with_text(
        "could not set up the compressor", std::make_error_code(std::errc::not_enough_memory))}));
  // Handed to the writer before the settings are tried, so that a return on failure frees the
  // context through the destructor.
  writer.zstd_ = cctx;
  if (auto set = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level); ZSTD_isError(set)) return zstd_failure(set);
  // Either may be missing from the library; the frame is then written without it.
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  writer.staging_.resize(archive_zstd_buffer);
  return writer;
}

std::expected<void, net::ProtoError> write_archive_entry(ArchiveWriter& writer, ArchiveEntryKind kind,
                                                         std::string_view name, std::uint64_t value) {
  // Checked before the first byte is written, so a refused name leaves no partial entry in the
  // stream.
  if (name.size() > archive_name_limit)
    return std::unexpected(net::ProtoError(net::ProtoError::UnsafePath{fmt::format("path exceeds {} bytes", archive_name_limit)}));
  if (auto w = writer.write_u8(static_cast<std::uint8_t>(kind)); !w) return w;
  if (auto w = writer.write_u16(static_cast<std::uint16_t>(name.size())); !w) return w;
  if (auto w = writer.write(text_bytes(name)); !w) return w;
  return writer.write_u64(value);
}

std::expected<std::vector<std::uint8_t>, net::ProtoError> finish_archive(ArchiveWriter writer) {
  const std::uint8_t end = static_cast<std::uint8_t>(ArchiveEntryKind::End);
  // The end mark does not pass through write(), which does the counting elsewhere, so it is added
  // here.
  writer.body_bytes_ += 1;
  if (!writer.zstd_) {
    writer.buffer_.push_back(end);
  } else if (auto w = writer.drain(ZSTD_e_end, std::span(&end, 1)); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return std::move(writer.buffer_);
}

std::expected<std::vector<std::uint8_t>, HostError> build_archive(const VaultRoot& vault, std::vector<std::string> paths,
                                                                  bool accept_compression,
                                                                  std::optional<std::int32_t> preferred_level,
                                                                  std::uint64_t total_limit) {
  const bool compressed = accept_compression;
  std::uint8_t level = 0;
  // Clamped while still 32 bits wide, as narrowing first would turn 257 into 1. No preference
  // gives 1, and 50 gives 9.
  if (compressed) level = static_cast<std::uint8_t>(std::clamp(preferred_level.value_or(1), 1, 9));
  media::sort_strings(paths);

  std::vector<std::uint8_t> buffer;
  buffer.reserve(archive_initial_reserve);
  auto writer = write_archive_header(std::move(buffer), compressed, level);
  if (!writer) return as_host(std::move(writer.error()));

  auto failure = [&](const std::string& name, std::string message) -> std::expected<void, net::ProtoError> {
    // Cut before the length is written, so that the length and the bytes that follow agree.
    if (message.size() > archive_message_limit) message.resize(archive_message_limit);
    if (auto w = write_archive_entry(*writer, ArchiveEntryKind::Failure, name, 0); !w) return w;
    if (auto w = writer->write_u16(static_cast<std::uint16_t>(message.size())); !w) return w;
    return writer->write(text_bytes(message));
  };

  for (std::size_t index = 0; index < paths.size(); ++index) {
    const auto& path = paths[index];
    auto cleaned = net::clean_share_path(path);
    // A path that can't be cleaned is not echoed back; its entry is named by its place in the
    // sorted list, such as "!rejected/2" for the third.
    std::string name = cleaned ? std::move(*cleaned) : fmt::format("!rejected/{}", index);

    auto resolved = resolve_vault_path(vault, path);
    if (!resolved) {
      if (auto w = failure(name, resolved.error().text()); !w) return as_host(std::move(w.error()));
      continue;
    }
    auto file = platform::File::open_read(*resolved);
    // Starts as an error so that a failed open never passes for a size; the message below then
    // comes from the open, not from this placeholder.
    std::expected<std::uint64_t, platform::IoError> size = std::unexpected(platform::IoError{});
    if (file) size = file->size();
    if (!file || !size) {
      auto text = (!file ? file.error() : size.error()).message();
      if (auto w = failure(name, std::move(text)); !w) return as_host(std::move(w.error()));
      continue;
    }
    if (*size > archive_file_limit) return as_host(net::ProtoError::FrameTooLarge{*size, archive_file_limit});
    // Kind, name length, name, time, size, content.
    std::uint64_t total = writer->body_bytes() + 1 + 2 + name.size() + 8 + 8 + *size;
    if (total > total_limit) return as_host(net::ProtoError::FrameTooLarge{total, total_limit});

    std::vector<std::uint8_t> content(static_cast<std::size_t>(*size));
    // Read whole before the entry begins: once a file entry is in the stream it can't be taken
    // back and replaced by a failure.
    if (auto read = file->read_exact_at(0, content); !read) {
      if (auto w = failure(name, read.error().message()); !w) return as_host(std::move(w.error()));
      continue;
    }
    // Stays 0 when the time can't be read or is negative, as the field is unsigned; neither keeps
    // the file out.
    std::uint64_t mtime = 0;
    if (auto meta = platform::metadata(*resolved, true); meta && meta->mtime_seconds >= 0)
      mtime = static_cast<std::uint64_t>(meta->mtime_seconds);

    if (auto w = write_archive_entry(*writer, ArchiveEntryKind::File, name, mtime); !w) return as_host(std::move(w.error()));
    if (auto w = writer->write_u64(content.size()); !w) return as_host(std::move(w.error()));
    if (auto w = writer->write(content); !w) return as_host(std::move(w.error()));
  }
  auto stream = finish_archive(std::move(*writer));
  if (!stream) return as_host(std::move(stream.error()));
  return std::move(*stream);
}

}  // namespace pellix::host
