#include "pellix/host/vault/archive.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <fmt/format.h>
#include <zstd.h>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/order.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/files.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

std::unexpected<net::ProtoError> zstd_failure(std::size_t code) {
  return std::unexpected(net::ProtoError(net::ProtoError::Io{platform::IoError::with_text(
      fmt::format("compression failed: {}", ZSTD_getErrorName(code)), std::make_error_code(std::errc::io_error))}));
}

std::unexpected<HostError> as_host(net::ProtoError e) { return std::unexpected(HostError::proto(std::move(e))); }

net::ByteView text_bytes(std::string_view text) { return net::as_bytes(text); }

// What batches leave for the ones after them (archive_keep_time). Everything goes once a release
// timer finds that nothing was taken or left since it was set.
class Kept {
public:
  ZSTD_CCtx* take_compressor() {
    std::lock_guard lock(mutex_);
    ++uses_;
    if (compressors_.empty()) return nullptr;
    auto* cctx = compressors_.back();
    compressors_.pop_back();
    return cctx;
  }
  void keep_compressor(ZSTD_CCtx* cctx, asio::thread_pool& pool) {
    {
      std::lock_guard lock(mutex_);
      ++uses_;
      if (compressors_.size() < kept_limit) {
        compressors_.push_back(cctx);
        cctx = nullptr;
      }
    }
    if (cctx) ZSTD_freeCCtx(cctx);
    release_later(pool);
  }
  std::vector<std::uint8_t> take_buffer() {
    std::lock_guard lock(mutex_);
    ++uses_;
    if (buffers_.empty()) return {};
    auto buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return buffer;
  }
  void keep_buffer(std::vector<std::uint8_t> buffer, asio::thread_pool& pool) {
    if (buffer.capacity() > archive_kept_buffer_limit) return;
    buffer.clear();
    {
      std::lock_guard lock(mutex_);
      ++uses_;
      if (buffers_.size() >= kept_limit) return;
      buffers_.push_back(std::move(buffer));
    }
    release_later(pool);
  }

private:
  static constexpr std::size_t kept_limit = 2;

  void release_later(asio::thread_pool& pool) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = uses_;
    }
    auto timer = std::make_shared<asio::steady_timer>(pool.get_executor(), archive_keep_time);
    timer->async_wait([this, timer, seen](std::error_code ec) {
      if (!ec) release_if_unused_since(seen);
    });
  }
  void release_if_unused_since(std::uint64_t seen) {
    std::vector<ZSTD_CCtx*> compressors;
    std::vector<std::vector<std::uint8_t>> buffers;
    {
      std::lock_guard lock(mutex_);
      if (uses_ != seen) return;
      compressors.swap(compressors_);
      buffers.swap(buffers_);
    }
    for (auto* cctx : compressors) ZSTD_freeCCtx(cctx);
  }

  std::mutex mutex_;
  std::vector<ZSTD_CCtx*> compressors_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::uint64_t uses_ = 0;
};

// Never destroyed: a release timer may still run while the process ends.
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

void keep_archive_buffer(std::vector<std::uint8_t> buffer, asio::thread_pool& pool) {
  kept().keep_buffer(std::move(buffer), pool);
}

ArchiveWriter::ArchiveWriter(ArchiveWriter&& o) noexcept
    : buffer_(std::move(o.buffer_)),
      zstd_(std::exchange(o.zstd_, nullptr)),
      staging_(std::move(o.staging_)),
      pending_(std::move(o.pending_)),
      body_bytes_(o.body_bytes_),
      keep_on_(o.keep_on_) {}

ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&& o) noexcept {
  if (this != &o) {
    release_compressor();
    buffer_ = std::move(o.buffer_);
    zstd_ = std::exchange(o.zstd_, nullptr);
    staging_ = std::move(o.staging_);
    pending_ = std::move(o.pending_);
    body_bytes_ = o.body_bytes_;
    keep_on_ = o.keep_on_;
  }
  return *this;
}

ArchiveWriter::~ArchiveWriter() { release_compressor(); }

void ArchiveWriter::release_compressor() {
  auto* cctx = static_cast<ZSTD_CCtx*>(std::exchange(zstd_, nullptr));
  if (!cctx) return;
  if (keep_on_)
    kept().keep_compressor(cctx, *keep_on_);
  else
    ZSTD_freeCCtx(cctx);
}

std::expected<void, net::ProtoError> ArchiveWriter::drain(int mode, std::span<const std::uint8_t> bytes) {
  auto* cctx = static_cast<ZSTD_CCtx*>(zstd_);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
    std::size_t left = ZSTD_compressStream2(cctx, &out, &in, static_cast<ZSTD_EndDirective>(mode));
    if (ZSTD_isError(left)) return zstd_failure(left);
    buffer_.insert(buffer_.end(), staging_.data(), staging_.data() + out.pos);
    bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
    if (done) return {};
  }
}

namespace {
// Each call into zstd costs about the same whatever it carries, most of all with its worker threads.
constexpr std::size_t pending_limit = 128 * 1024;
}  // namespace

std::expected<void, net::ProtoError> ArchiveWriter::drain_pending() {
  if (pending_.empty()) return {};
  auto drained = drain(ZSTD_e_continue, pending_);
  pending_.clear();
  return drained;
}

std::expected<void, net::ProtoError> ArchiveWriter::write(std::span<const std::uint8_t> bytes) {
  body_bytes_ += bytes.size();
  if (!zstd_) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (bytes.size() >= pending_limit) {
    if (auto w = drain_pending(); !w) return w;
    return drain(ZSTD_e_continue, bytes);
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (pending_.size() >= pending_limit) return drain_pending();
  return {};
}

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
                                                                   std::uint8_t level, asio::thread_pool* keep_on) {
  const std::uint8_t header[archive_header_bytes] = {
      'P', 'L', 'L', 'X', static_cast<std::uint8_t>(archive_version), static_cast<std::uint8_t>(archive_version >> 8),
      static_cast<std::uint8_t>(compressed ? 1 : 0), static_cast<std::uint8_t>(compressed ? level : 0), 0, 0, 0, 0};
  buffer.insert(buffer.end(), std::begin(header), std::end(header));
  ArchiveWriter writer(std::move(buffer));
  if (!compressed) return writer;
  auto* cctx = keep_on ? kept().take_compressor() : nullptr;
  // Its parameters go; its memory stays.
  if (cctx) (void)ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (!cctx) cctx = ZSTD_createCCtx();
  if (!cctx)
    return std::unexpected(net::ProtoError(net::ProtoError::Io{platform::IoError::with_text(
        "could not set up the compressor", std::make_error_code(std::errc::not_enough_memory))}));
  writer.zstd_ = cctx;
  writer.keep_on_ = keep_on;
  if (auto set = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level); ZSTD_isError(set)) return zstd_failure(set);
  // Either may be missing from the library; the frame is then written without it.
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // Still one frame. A library without threads compresses on the caller's thread instead. Long-distance
  // matching makes the window so large that zstd's own job size would leave one job for any batch, and
  // its matches cover the whole window anyway, so jobs are small and reload little of what came before.
  if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, archive_zstd_workers))) {
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(archive_zstd_job));
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_overlapLog, 3);
  }
  writer.staging_.resize(archive_zstd_buffer);
  writer.pending_.reserve(2 * pending_limit);
  return writer;
}

std::expected<void, net::ProtoError> write_archive_entry(ArchiveWriter& writer, ArchiveEntryKind kind,
                                                         std::string_view name, std::uint64_t value) {
  if (name.size() > archive_name_limit)
    return std::unexpected(net::ProtoError(net::ProtoError::UnsafePath{fmt::format("path exceeds {} bytes", archive_name_limit)}));
  if (auto w = writer.write_u8(static_cast<std::uint8_t>(kind)); !w) return w;
  if (auto w = writer.write_u16(static_cast<std::uint16_t>(name.size())); !w) return w;
  if (auto w = writer.write(text_bytes(name)); !w) return w;
  return writer.write_u64(value);
}

std::expected<std::vector<std::uint8_t>, net::ProtoError> finish_archive(ArchiveWriter writer) {
  const std::uint8_t end = static_cast<std::uint8_t>(ArchiveEntryKind::End);
  writer.body_bytes_ += 1;
  if (!writer.zstd_) {
    writer.buffer_.push_back(end);
  } else {
    writer.pending_.push_back(end);
    auto w = writer.drain(ZSTD_e_end, writer.pending_);
    if (!w) return std::unexpected(std::move(w.error()));
  }
  return std::move(writer.buffer_);
}

namespace {

// What one requested path gives the stream, found (and usually read) before its turn.
struct Prepared {
  bool failed = false;
  std::string failure;  // the failure entry's message
  std::uint64_t size = 0;
  bool read = false;  // `content` holds the file
  std::optional<std::string> read_failure;  // it opened but did not read: a failure entry once its turn comes
  std::uint64_t charged = 0;  // counted in the read-ahead budget
  // Read into, never filled first.
  std::unique_ptr<std::uint8_t[]> content;
  std::size_t content_size = 0;
  std::uint64_t mtime = 0;
  std::optional<VaultFile> file;
};

Prepared failed_with(std::string message) {
  Prepared p;
  p.failed = true;
  p.failure = std::move(message);
  return p;
}

// Resolves and opens the file (a regular file only) and takes its size.
Prepared open_entry(const Vault& vault, const std::string& path) {
  auto found = vault.find(path, LastLink::Follow);
  if (!found) return failed_with(found.error().text());
  if (names_part_file(found->share)) return failed_with(part_file_refusal(path).text());
  auto file = vault.open_regular(*found);
  if (!file) return failed_with(file.error().message());
  auto size = file->size();
  if (!size) return failed_with(size.error().message());
  Prepared p;
  p.size = *size;
  p.file = std::move(*file);
  return p;
}

// The content, through the vault's seam, then the modification time; a file that does not read
// becomes a failure entry.
void read_entry(Prepared& p) {
  p.content_size = static_cast<std::size_t>(p.size);
  p.content = std::make_unique_for_overwrite<std::uint8_t[]>(p.content_size);
  if (auto read = p.file->read_at(0, std::span(p.content.get(), p.content_size)); !read) {
    p.read_failure = read.error().message();
    p.content.reset();
    p.content_size = 0;
    return;
  }
  // The time of the file read, not of whatever has its name by now.
  if (auto meta = p.file->metadata(); meta && meta->mtime_seconds >= 0) p.mtime = static_cast<std::uint64_t>(meta->mtime_seconds);
  p.file.reset();
  p.read = true;
}

// Readers on the blocking pool prepare the entries ahead of the writer, within a window of entries and
// a budget of bytes read and not yet written. The writer never waits for a reader that has not
// started: an entry nobody has taken yet it prepares itself, so a busy pool only slows the batch.
class ReadAhead {
public:
  static constexpr std::size_t window = archive_read_ahead_entries;
  static constexpr std::uint64_t budget = archive_read_ahead_bytes;
  static constexpr int readers = 4;

  ReadAhead(const Vault& vault, const std::vector<std::string>& paths, asio::thread_pool& pool)
      : shared_(std::make_shared<Shared>(vault, paths)) {
    for (int i = 0; i < readers; ++i) asio::post(pool, [shared = shared_] { read_on(*shared); });
  }

  // Readers still at work finish their entry; they refer to the vault and the paths.
  ~ReadAhead() {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return shared_->running == 0; });
  }

  Prepared take(std::size_t index) {
    std::unique_lock lock(shared_->mutex);
    auto& s = *shared_;
    s.turn = index;
    s.changed.notify_all();
    auto& slot = s.slots[index];
    if (slot.state == State::Free) {
      slot.state = State::Taken;
      lock.unlock();
      return open_entry(s.vault, s.paths[index]);
    }
    s.changed.wait(lock, [&] { return slot.state == State::Ready; });
    slot.state = State::Taken;
    Prepared p = std::move(slot.prepared);
    s.in_flight -= p.charged;
    return p;
  }

private:
  enum class State { Free, Claimed, Ready, Taken };
  struct Slot {
    State state = State::Free;
    Prepared prepared;
  };
  struct Shared {
    Shared(const Vault& v, const std::vector<std::string>& p) : vault(v), paths(p), slots(p.size()) {}
    const Vault& vault;
    const std::vector<std::string>& paths;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    std::size_t turn = 0;        // the entry the writer is at
    std::size_t next_claim = 0;  // the next entry a reader looks at
    std::uint64_t in_flight = 0;
    int running = 0;
    bool stop = false;
  };

  static void read_on(Shared& s) {
    std::unique_lock lock(s.mutex);
    if (s.stop) return;
    ++s.running;
    while (!s.stop) {
      s.next_claim = std::max(s.next_claim, s.turn);
      if (s.next_claim >= s.slots.size()) break;
      if (s.next_claim >= s.turn + window) {
        s.changed.wait(lock);
        continue;
      }
      auto index = s.next_claim++;
      auto& slot = s.slots[index];
      if (slot.state != State::Free) continue;
      slot.state = State::Claimed;
      lock.unlock();
      Prepared p = open_entry(s.vault, s.paths[index]);
      lock.lock();
      bool fits = !p.failed && p.size <= archive_file_limit && s.in_flight + p.size <= budget;
      if (fits) s.in_flight += p.size;
      lock.unlock();
      std::uint64_t charge = fits ? p.size : 0;
      if (fits) read_entry(p);
      p.charged = charge;
      lock.lock();
      slot.prepared = std::move(p);
      slot.state = State::Ready;
      s.changed.notify_all();
    }
    --s.running;
    s.changed.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::uint8_t archive_level(bool accept_compression, std::optional<std::int32_t> preferred_level) {
  if (!accept_compression) return 0;
  return static_cast<std::uint8_t>(std::clamp(preferred_level.value_or(1), 1, 9));
}

ArchiveSize archive_stream_size(const Vault& vault, std::vector<std::string> paths) {
  sort_strings(paths);
  std::uint64_t bytes = archive_header_bytes + 1;
  std::uint64_t largest = 0;
  // Past the total limit the build stops anyway.
  for (std::size_t index = 0; index < paths.size() && bytes <= archive_header_bytes + archive_total_limit; ++index) {
    const auto& path = paths[index];
    auto cleaned = net::clean_share_path(path);
    std::uint64_t name = cleaned ? cleaned->size() : fmt::formatted_size("!rejected/{}", index);
    // Kind, name length, name, value, then the size and content or the message.
    bytes += 1 + 2 + name + 8;
    Prepared entry = open_entry(vault, path);
    if (entry.failed)
      bytes += 2 + std::min(entry.failure.size(), archive_message_limit);
    else
      bytes += 8 + entry.size;
    if (!entry.failed) largest = std::max(largest, entry.size);
  }
  return {bytes, largest};
}

std::uint64_t archive_build_charge(const ArchiveSize& size, std::uint8_t level) {
  std::uint64_t held = std::min(size.stream, archive_header_bytes + archive_total_limit) + archive_size_slack;
  // The writer copies in one file at a time, past what the readers hold; a larger one fails the build.
  std::uint64_t largest = std::min(size.largest_file + archive_size_slack, archive_file_limit);
  std::uint64_t working = std::min(held, archive_read_ahead_bytes + largest);
  if (level > 0) working += archive_compressor_charge(level, held);
  return held + working;
}

std::expected<std::vector<std::uint8_t>, HostError> build_archive(const Vault& vault, std::vector<std::string> paths,
                                                                  bool accept_compression,
                                                                  std::optional<std::int32_t> preferred_level,
                                                                  std::uint64_t total_limit, asio::thread_pool* pool,
                                                                  std::uint64_t expected_bytes) {
  const bool compressed = accept_compression;
  const std::uint8_t level = archive_level(accept_compression, preferred_level);
  sort_strings(paths);

  std::vector<std::uint8_t> buffer;
  if (pool) buffer = kept().take_buffer();
  // Reserved whole at once: a buffer that grew by copying would hold the old copy beside the new.
  // Pages are taken only as they are written, so a stream that compresses well holds little.
  std::uint64_t reserve = archive_initial_reserve;
  if (expected_bytes > reserve) reserve = std::min(expected_bytes, archive_header_bytes + total_limit + 1);
  if (compressed) reserve = archive_header_bytes + ZSTD_COMPRESSBOUND(reserve);
  buffer.reserve(static_cast<std::size_t>(reserve));
  auto writer = write_archive_header(std::move(buffer), compressed, level, pool);
  if (!writer) return as_host(std::move(writer.error()));

  auto failure = [&](const std::string& name, std::string message) -> std::expected<void, net::ProtoError> {
    if (message.size() > archive_message_limit) message.resize(archive_message_limit);
    if (auto w = write_archive_entry(*writer, ArchiveEntryKind::Failure, name, 0); !w) return w;
    if (auto w = writer->write_u16(static_cast<std::uint16_t>(message.size())); !w) return w;
    return writer->write(text_bytes(message));
  };

  std::optional<ReadAhead> ahead;
  if (pool && paths.size() > 1) ahead.emplace(vault, paths, *pool);
  for (std::size_t index = 0; index < paths.size(); ++index) {
    const auto& path = paths[index];
    auto cleaned = net::clean_share_path(path);
    std::string name = cleaned ? std::move(*cleaned) : fmt::format("!rejected/{}", index);

    Prepared entry = ahead ? ahead->take(index) : open_entry(vault, path);
    if (entry.failed) {
      if (auto w = failure(name, std::move(entry.failure)); !w) return as_host(std::move(w.error()));
      continue;
    }
    if (entry.size > archive_file_limit) return as_host(net::ProtoError::FrameTooLarge{entry.size, archive_file_limit});
    // Kind, name length, name, time, size, content.
    std::uint64_t total = writer->body_bytes() + 1 + 2 + name.size() + 8 + 8 + entry.size;
    if (total > total_limit) return as_host(net::ProtoError::FrameTooLarge{total, total_limit});

    if (!entry.read && !entry.read_failure) read_entry(entry);
    if (entry.read_failure) {
      if (auto w = failure(name, std::move(*entry.read_failure)); !w) return as_host(std::move(w.error()));
      continue;
    }
    if (auto w = write_archive_entry(*writer, ArchiveEntryKind::File, name, entry.mtime); !w)
      return as_host(std::move(w.error()));
    if (auto w = writer->write_u64(entry.content_size); !w) return as_host(std::move(w.error()));
    if (auto w = writer->write(std::span<const std::uint8_t>(entry.content.get(), entry.content_size)); !w)
      return as_host(std::move(w.error()));
  }
  auto stream = finish_archive(std::move(*writer));
  if (!stream) return as_host(std::move(stream.error()));
  return std::move(*stream);
}

}  // namespace pellix::host
