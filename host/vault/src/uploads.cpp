#include "pellix/host/vault/uploads.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/pairing.h"
#include "pellix/platform/attributes.h"
#include "pellix/platform/disk_sync.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t hash_read_bytes = 1 << 20;

std::unexpected<HostError> refuse(std::string sentence) { return std::unexpected(HostError::bad_request(std::move(sentence))); }

// The answer of a request whose wait for its upload was called off: its task is ending.
std::unexpected<HostError> called_off() { return std::unexpected(HostError::io(std::error_code(asio::error::operation_aborted))); }

// The temporary file goes, when its name in `in` is still the file the upload made.
void remove_part(const platform::FileSystem& files, const platform::Handle& in, const std::string& name,
                 EntryIdentity file) {
  auto meta = files.metadata_at(in, name, false);
  if (meta && identity_of(*meta) == file) (void)files.remove_file_at(in, name);
}

// What begin finds before it builds the upload: the target's folder, and then the temporary file's
// state.
struct Target {
  NewEntry entry;
  EntryIdentity folder;
};

struct Partial {
  std::uint64_t received = 0;
  net::Blake3 hasher;
  EntryIdentity file;
};

std::expected<Target, HostError> check_target(const Vault::Inside& in, const std::string& path, bool overwrite) {
  auto target = in.vault().find_new(path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto meta = in.files().metadata_at(target->folder, target->name, true);
  if (meta && !overwrite) return std::unexpected(HostError::exists(path));
  // A link is followed beneath the vault only: one that leads to a folder of the vault is that folder,
  // while one that leads out or nowhere is replaced by the commit, whatever it leads to, so that what
  // lies outside the vault is told of by no answer.
  auto itself = in.files().metadata_at(target->folder, target->name, false);
  bool folder_there = itself && itself->folder && !itself->link;
  if (itself && itself->link) {
    const std::string_view share = target->share;
    const auto slash = share.rfind('/');
    const auto folder_share = slash == std::string_view::npos ? std::string_view{} : share.substr(0, slash);
    auto leads_to = in.follow_link(target->folder, folder_share, target->name, path, path);
    if (leads_to) {
      auto reached = leads_to->entry.metadata();
      folder_there = reached && reached->folder;
    }
  }
  if (folder_there) return std::unexpected(HostError::denied(fmt::format("{} is a directory", path)));
  auto folder = target->folder.metadata();
  if (!folder) return std::unexpected(io_error_to_host_error(path, folder.error()));
  return Target{std::move(*target), identity_of(*folder)};
}

// Step by step as a resume needs it: the temporary file, made in the folder begin found (a link at its
// name refused), is where the device goes on by its length, and its content is hashed again from the
// start.
std::expected<Partial, HostError> open_partial(const Vault::Inside& in, const Target& target, const std::string& part_name,
                                               const std::string& path, std::uint64_t size) {
  Partial partial;
  auto file = in.create_part(target.entry.folder, part_name);
  if (!file) return std::unexpected(io_error_to_host_error(path, file.error()));
  auto meta = file->metadata();
  if (!meta) return std::unexpected(io_error_to_host_error(path, meta.error()));
  partial.file = identity_of(*meta);
  if (meta->size > size) {
    remove_part(in.files(), target.entry.folder, part_name, partial.file);
    return refuse(fmt::format("the partial upload for {} is larger than the file it claims to be", path));
  }
  if (meta->size > 0) {
    std::expected<net::Blake3, platform::IoError> hashed = std::unexpected(platform::IoError{});
    try {
      hashed = hash_partial_upload(*file, in.files());
    } catch (...) {
      return refuse(fmt::format("hashing failed: {}", describe_exception(std::current_exception())));
    }
    if (!hashed) return std::unexpected(io_error_to_host_error(path, hashed.error()));
    partial.hasher = *hashed;
    partial.received = meta->size;
  }
  return partial;
}

// When an upload's temporary file was last written, in Unix seconds.
std::optional<std::int64_t> part_written_at(const PartFile& part) {
  auto in = part.open_folder();
  if (!in) return std::nullopt;
  auto meta = part.files().metadata_at(*in, part.name, false);
  if (!meta || identity_of(*meta) != part.file) return std::nullopt;
  return meta->mtime_seconds;
}

// Whether an upload's temporary file is gone from where it was made.
bool part_gone(const PartFile& part) {
  auto in = part.open_folder();
  if (!in) return in.error().is(std::errc::no_such_file_or_directory);
  auto meta = part.files().metadata_at(*in, part.name, false);
  if (!meta) return meta.error().is(std::errc::no_such_file_or_directory);
  return identity_of(*meta) != part.file;
}

// The unfinished uploads of a device, the one under `except` left out (a resume replaces it).
std::vector<std::shared_ptr<Upload>> owned_by(const Uploads& table, const std::string& owner, const net::UploadId& except) {
  std::vector<std::shared_ptr<Upload>> owned;
  for (const auto& [id, upload] : table)
    if (upload->owner == owner && id != except && !upload->finishing) owned.push_back(upload);
  return owned;
}

// Whether the device may begin one more upload. Uploads whose temporary file has gone (the leftover
// sweep removed it) can never finish: they leave the table and make room. When none has, the one whose
// file has gone unwritten longest is aborted, as an abort would, if that is abandoned_upload_idle ago.
asio::awaitable<bool> room_for_one_more(UploadTable& uploads, asio::thread_pool& pool, const std::string& owner,
                                        const net::UploadId& id) {
  std::vector<std::shared_ptr<Upload>> owned = owned_by(*uploads.lock(), owner, id);
  if (owned.size() < uploads_per_device) co_return true;
  // One still being begun has no temporary file yet.
  std::vector<std::pair<std::shared_ptr<Upload>, PartFile>> parts;
  {
    auto table = uploads.lock();
    for (auto& upload : owned)
      if (upload->ready && upload->part) parts.emplace_back(upload, *upload->part);
  }
  struct Looked {
    std::vector<std::shared_ptr<Upload>> vanished;
    std::shared_ptr<Upload> idlest;
    std::int64_t written = 0;  // its file's last write, in Unix seconds
  };
  auto looked = co_await run_blocking(pool, [&] {
    Looked seen;
    for (auto& [upload, part] : parts) {
      if (part_gone(part)) {
        seen.vanished.push_back(upload);
      } else if (auto written = part_written_at(part); written && (!seen.idlest || *written < seen.written)) {
        seen.idlest = upload;
        seen.written = *written;
      }
    }
    return seen;
  });
  std::optional<net::UploadId> idlest;
  {
    auto table = uploads.lock();
    for (auto& upload : looked.vanished)
      std::erase_if(*table, [&](const auto& entry) { return entry.second == upload && !upload->finishing; });
    if (owned_by(*table, owner, id).size() < uploads_per_device) co_return true;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (looked.idlest && now.count() - looked.written >= std::chrono::seconds(abandoned_upload_idle).count()) {
      for (const auto& [entry_id, upload] : *table)
        if (upload == looked.idlest && !upload->finishing) idlest = entry_id;
    }
  }
  if (!idlest) co_return false;
  co_await abort_upload(uploads, pool, *idlest, owner);
  co_return owned_by(*uploads.lock(), owner, id).size() < uploads_per_device;
}

// Cuts the temporary file back to `received` when a chunk written as it arrived has put bytes behind
// it: whoever takes the fields next finds the file as the count says.
asio::awaitable<void> undo_streaming(UploadBody& body, asio::thread_pool& pool) {
  if (!body.streaming) co_return;
  body.streaming.reset();
  if (!body.file) co_return;
  auto cut_job = [&file = *body.file, at = body.received] {
    if (auto opened = file.open()) (void)file.files().truncate(*opened, at);
  };
  co_await run_blocking(pool, cut_job);
}

// Closes the file of an upload that is being replaced, once any chunk it is writing has finished, so
// that nothing more reaches the temporary file through it.
asio::awaitable<void> retire(std::shared_ptr<Upload> old, asio::thread_pool& pool) {
  auto held = co_await old->body.write();
  if (!held) co_return;
  auto& body = *held;
  co_await undo_streaming(*body, pool);
  body->file.reset();
}

// A resume refused still closes the entry it would have replaced, which must not write on behind the
// device's back.
asio::awaitable<void> retire_current(UploadTable& uploads, asio::thread_pool& pool, const net::UploadId& id) {
  std::shared_ptr<Upload> current;
  {
    auto table = uploads.lock();
    if (auto found = table->find(id); found != table->end()) current = found->second;
  }
  if (current) co_await retire(std::move(current), pool);
}

// Whether `device` may go on with the entry under `id`: no entry is there, or it is the device's own.
bool free_for(const Uploads& table, const net::UploadId& id, const std::optional<std::string>& device) {
  auto found = table.find(id);
  return found == table.end() || found->second->owner == device;
}

// The entry under `id` for a commit or an abort, which only one of them gets; it stays in the table,
// marked, until it has let go of the file (leave_table), so that a resume meanwhile waits for it.
std::expected<std::shared_ptr<Upload>, HostError> take_for_finishing(UploadTable& uploads, const net::UploadId& id,
                                                                     const std::optional<std::string>& device) {
  auto table = uploads.lock();
  auto found = table->find(id);
  if (found == table->end() || found->second->finishing || found->second->owner != device) return refuse("no such upload");
  found->second->finishing = true;
  return found->second;
}

void leave_table(UploadTable& uploads, const net::UploadId& id, const std::shared_ptr<Upload>& upload) {
  auto table = uploads.lock();
  if (auto found = table->find(id); found != table->end() && found->second == upload) table->erase(found);
}

// A commit or an abort called off before it reached the file leaves the upload as it was.
void keep_unfinished(UploadTable& uploads, const std::shared_ptr<Upload>& upload) {
  auto table = uploads.lock();
  upload->finishing = false;
}

std::atomic<std::uint64_t> last_ticket{0};

// Why a chunk of `length` bytes at `offset` is refused now, if it is: the checks in their order, so an
// out-of-order chunk for a finished upload is told it is out of order.
std::optional<std::string> chunk_refusal(const UploadBody& body, std::uint64_t offset, std::uint64_t length) {
  if (offset != body.received)
    return fmt::format("chunk for {} arrived at offset {}, expected {}", body.name, offset, body.received);
  if (offset + length > body.size || offset + length < offset)
    return fmt::format("{} would exceed the {} bytes it was declared to be", body.name, body.size);
  if (!body.file) return fmt::format("{} has already been finished", body.name);
  return std::nullopt;
}

// Writes `data` at `at` into the temporary file and hashes it into `hashed` beside the write, each on
// the pool. A failed write cuts the file back to `keep`: what the hash does not cover must not stay.
asio::awaitable<std::expected<void, platform::IoError>> write_and_hash(asio::thread_pool& pool, const PartFile& part,
                                                                       std::uint64_t keep, std::uint64_t at,
                                                                       net::ByteView data, net::Blake3& hashed) {
  auto write_job = [&part, keep, at, data]() -> std::expected<void, platform::IoError> {
    auto opened = part.open();
    if (!opened) return std::unexpected(opened.error());
    const auto& files = part.files();
    auto put = files.write_at(*opened, at, data);
    if (put) put = opened->flush();
    if (!put) {
      (void)files.truncate(*opened, keep);
      return put;
    }
    // Only a hint: the bytes are written whether or not the drive starts on them now.
    (void)opened->start_writeback(at, data.size());
    return put;
  };
  auto hash_job = [&hashed, data] { hashed.update(data); };
  auto writing = run_blocking(pool, write_job);
  auto hashing = run_blocking(pool, hash_job);
  auto both = stranded(std::move(writing) && std::move(hashing));
  co_return co_await std::move(both);
}

}  // namespace

std::string too_many_uploads_text(std::string_view path) {
  return fmt::format("{} was not begun: this device already has {} uploads begun and not finished; finish or abort one first",
                     path, uploads_per_device);
}

std::string temp_upload_name(const net::UploadId& id) { return fmt::format(".pellix-{}.part", net::hex_encode(id)); }

bool names_part_file(std::string_view path) {
  auto slash = path.rfind('/');
  return platform::is_upload_part_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_part_file(const fs::path& entry) { return platform::is_upload_part_name(entry.filename().native()); }

HostError part_file_refusal(std::string_view path) { return HostError::denied(fmt::format("{}: permission denied", path)); }

std::expected<std::shared_ptr<Upload>, HostError> lookup_upload(UploadTable& uploads, const net::UploadId& id,
                                                                const std::optional<std::string>& device) {
  auto table = uploads.lock();
  auto found = table->find(id);
  if (found == table->end() || found->second->finishing || found->second->owner != device) return refuse("no such upload");
  return found->second;
}

std::expected<platform::Handle, platform::IoError> PartFile::open_folder() const {
  return vault_.find_folder_again(folder_path, folder);
}

std::expected<platform::File, platform::IoError> PartFile::open_in(const platform::Handle& in) const {
  auto opened = files().open_write_at(in, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto meta = opened->metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (identity_of(*meta) != file) return std::unexpected(platform::IoError::from_errno(ENOENT));
  return opened;
}

std::expected<platform::File, platform::IoError> PartFile::open() const {
  auto in = open_folder();
  if (!in) return std::unexpected(std::move(in.error()));
  return open_in(*in);
}

std::expected<net::Blake3, platform::IoError> hash_partial_upload(const platform::File& file,
                                                                  const platform::FileSystem& files) {
  auto size = file.size();
  if (!size) return std::unexpected(std::move(size.error()));
  net::Blake3 state;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(hash_read_bytes, *size)));
  for (std::uint64_t at = 0; at < *size;) {
    auto piece = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *size - at)));
    if (auto read = files.read_at(file, at, piece); !read) return std::unexpected(std::move(read.error()));
    state.update(std::span<const std::uint8_t>(piece));
    at += piece.size();
  }
  return state;
}

asio::awaitable<std::expected<UploadStart, HostError>> begin_upload(UploadTable& uploads, asio::thread_pool& pool,
                                                                    const Vault& vault, std::string path,
                                                                    std::uint64_t size, bool overwrite,
                                                                    std::optional<std::string> resume,
                                                                    RandomSource random,
                                                                    std::optional<std::string> owner) {
  const auto in = vault.inside();
  auto target = co_await run_blocking(pool, [&] { return check_target(in, path, overwrite); });
  if (!target) co_return std::unexpected(std::move(target.error()));

  net::UploadId id{};
  if (resume) {
    auto parsed = net::parse_upload_id(*resume);
    if (!parsed) co_return std::unexpected(HostError::proto(std::move(parsed.error())));
    id = *parsed;
    // Another device's upload is none that this one knows of; nothing of it is touched.
    if (!free_for(*uploads.lock(), id, owner)) co_return refuse("no such upload");
  } else {
    auto drawn = random ? random(net::upload_id_bytes) : net::random_bytes(net::upload_id_bytes);
    if (!drawn) co_return refuse(fmt::format("could not open an upload: {}", drawn.error().text()));
    if (drawn->size() != id.size()) co_return refuse("could not open an upload: the random source came up short");
    std::copy(drawn->begin(), drawn->end(), id.begin());
  }

  if (owner && !co_await room_for_one_more(uploads, pool, *owner, id)) {
    if (resume) co_await retire_current(uploads, pool, id);
    co_return refuse(too_many_uploads_text(path));
  }

  UploadBody fields;
  fields.name = path;
  fields.target = target->entry.name;
  fields.size = size;
  fields.overwrite = overwrite;
  auto upload = std::make_shared<Upload>(std::move(fields), owner);
  // Held until the upload holds its count: whoever finds it in the table meanwhile waits.
  auto held = co_await upload->body.write();
  if (!held) co_return called_off();
  auto& body = *held;
  std::shared_ptr<Upload> replaced;
  bool full = false;
  bool taken = false;
  {
    auto table = uploads.lock();
    // Looked at again where it counts: another device may have resumed the id meanwhile, and another
    // connection of this one may have begun one more.
    taken = !free_for(*table, id, owner);
    full = !taken && owner && owned_by(*table, *owner, id).size() >= uploads_per_device;
    if (!taken && !full) replaced = std::exchange((*table)[id], upload);
  }
  if (taken) co_return refuse("no such upload");
  if (full) {
    if (resume) co_await retire_current(uploads, pool, id);
    co_return refuse(too_many_uploads_text(path));
  }
  // The entry before this one lets go of the file, its bytes cut back to its count, before the
  // file's length is read.
  if (replaced) co_await retire(replaced, pool);

  const std::string part_name = temp_upload_name(id);
  auto partial = co_await run_blocking(pool, [&] { return open_partial(in, *target, part_name, path, size); });
  if (!partial) {
    // As if this begin had never been: the entry before it stays, closed.
    auto table = uploads.lock();
    if (auto found = table->find(id); found != table->end() && found->second == upload) {
      if (replaced && !replaced->finishing)
        found->second = std::move(replaced);
      else
        table->erase(found);
    }
    co_return std::unexpected(std::move(partial.error()));
  }
  body->received = partial->received;
  body->hasher = partial->hasher;
  // The vault as the chunks find the folder again: by its path, so that no descriptor of it is held.
  const fs::path shown = shown_path(vault, target->entry.share).parent_path();
  body->file = PartFile(in, std::move(target->entry.parent), target->folder, part_name, partial->file, shown);
  {
    auto table = uploads.lock();
    upload->ready = true;
    upload->part = body->file;
  }
  co_return UploadStart{id, body->received};
}

asio::awaitable<std::expected<std::uint64_t, HostError>> write_chunk(UploadTable& uploads, asio::thread_pool& pool,
                                                                     const net::UploadId& id, std::uint64_t offset,
                                                                     net::ByteView data, std::optional<std::string> device) {
  auto upload = lookup_upload(uploads, id, device);
  if (!upload) co_return std::unexpected(std::move(upload.error()));
  auto held = co_await (*upload)->body.write();
  if (!held) co_return called_off();
  auto& body = *held;
  co_await undo_streaming(*body, pool);
  if (auto refused = chunk_refusal(*body, offset, data.size())) co_return refuse(std::move(*refused));
  if (data.empty()) co_return body->received;
  net::Blake3 hashed = body->hasher;
  auto written = co_await write_and_hash(pool, *body->file, body->received, body->received, data, hashed);
  if (!written) co_return std::unexpected(io_error_to_host_error(body->name, written.error()));
  body->hasher = hashed;
  body->received += data.size();
  co_return body->received;
}

asio::awaitable<std::optional<StreamedChunk>> StreamedChunk::begin(UploadTable& uploads, asio::thread_pool& pool,
                                                                   const net::UploadId& id, std::uint64_t offset,
                                                                   std::uint64_t length,
                                                                   std::optional<std::string> device) {
  auto upload = lookup_upload(uploads, id, device);
  if (!upload) co_return std::nullopt;
  std::uint64_t ticket = 0;
  {
    auto held = co_await (*upload)->body.write();
    if (!held) co_return std::nullopt;
    auto& body = *held;
    // Only a chunk that write_chunk would take now; another chunk streaming in is left to write_chunk
    // to undo.
    if (body->streaming || length == 0 || chunk_refusal(*body, offset, length)) co_return std::nullopt;
    ticket = ++last_ticket;
    body->streaming = UploadBody::Streaming{ticket, length, 0, body->hasher};
  }
  co_return StreamedChunk(std::move(*upload), pool, ticket);
}

asio::awaitable<void> StreamedChunk::write(net::ByteView piece) {
  if (!live_ || piece.empty()) co_return;
  auto held = co_await upload_->body.write();
  if (!held) co_return;
  auto& body = *held;
  auto& streaming = body->streaming;
  if (!streaming || streaming->ticket != ticket_ || !body->file) {
    live_ = false;  // undone by someone else
    co_return;
  }
  if (streaming->written + piece.size() > streaming->length) {
    live_ = false;
    co_await undo_streaming(*body, *pool_);
    co_return;
  }
  net::Blake3 hashed = streaming->hashed;
  auto written = co_await write_and_hash(*pool_, *body->file, body->received, body->received + streaming->written, piece, hashed);
  if (!written) {
    // Cut back already; the whole chunk is written again the ordinary way and fails or not as it will.
    live_ = false;
    streaming.reset();
    co_return;
  }
  streaming->hashed = hashed;
  streaming->written += piece.size();
}

asio::awaitable<void> StreamedChunk::end() {
  if (!upload_) co_return;
  auto upload = std::move(upload_);
  auto held = co_await upload->body.write();
  if (!held) co_return;
  auto& body = *held;
  if (body->streaming && body->streaming->ticket == ticket_) co_await undo_streaming(*body, *pool_);
}

asio::awaitable<std::expected<std::uint64_t, HostError>> StreamedChunk::finish(UploadTable& uploads,
                                                                             const net::UploadId& id,
                                                                             std::uint64_t offset, net::ByteView data,
                                                                             std::optional<std::string> device) {
  auto upload = std::move(upload_);
  if (auto current = lookup_upload(uploads, id, device); current && *current == upload) {
    auto held = co_await upload->body.write();
    if (!held) co_return called_off();
    auto& body = *held;
    auto& streaming = body->streaming;
    if (streaming && streaming->ticket == ticket_ && streaming->length == data.size() &&
        streaming->written == data.size()) {
      body->hasher = streaming->hashed;
      streaming.reset();
      body->received += data.size();
      co_return body->received;
    }
  }
  co_return co_await write_chunk(uploads, *pool_, id, offset, data, std::move(device));
}

asio::awaitable<std::expected<void, HostError>> commit_upload(UploadTable& uploads, asio::thread_pool& pool,
                                                              const net::UploadId& id, std::string blake3,
                                                              std::optional<std::int64_t> mtime,
                                                              std::optional<std::string> device) {
  auto upload = take_for_finishing(uploads, id, device);
  if (!upload) co_return std::unexpected(std::move(upload.error()));
  std::optional<PartFile> file;
  UploadBody fields;
  {
    auto held = co_await (*upload)->body.write();
    if (!held) {
      keep_unfinished(uploads, *upload);
      co_return called_off();
    }
    auto& body = *held;
    co_await undo_streaming(*body, pool);
    file = std::exchange(body->file, std::nullopt);
    fields.name = body->name;
    fields.target = body->target;
    fields.size = body->size;
    fields.received = body->received;
    fields.overwrite = body->overwrite;
    fields.hasher = body->hasher;
  }
  leave_table(uploads, id, *upload);
  // A resume of the same id took the file over; the temporary file is no longer this entry's.
  if (!file) co_return refuse(fmt::format("{} has already been finished", fields.name));

  co_return co_await run_blocking(pool, [&]() -> std::expected<void, HostError> {
    auto named = [&](const platform::IoError& error) { return io_error_to_host_error(fields.name, error); };
    // Everything from here on acts in the folder begin found, through its descriptor.
    const auto& files = file->files();
    auto folder = file->open_folder();
    if (!folder) return std::unexpected(named(folder.error()));
    auto fail = [&](HostError error) -> std::expected<void, HostError> {
      remove_part(files, *folder, file->name, file->file);
      return std::unexpected(std::move(error));
    };
    auto opened = file->open_in(*folder);
    if (!opened) return fail(named(opened.error()));
    if (auto flushed = opened->flush(); !flushed) return fail(named(flushed.error()));
    auto length = opened->size();
    if (!length) return fail(named(length.error()));
    if (fields.received != fields.size)
      return fail(HostError::bad_request(fmt::format("{} is {} bytes, expected {}", fields.name, fields.received, fields.size)));
    // The hash covers what was counted; the file itself must hold exactly that.
    auto damaged = [&] { return fail(HostError::bad_request(fmt::format("{} did not survive the transfer intact", fields.name))); };
    if (*length != fields.received) return damaged();
    auto digest = net::hex_encode(fields.hasher.finish());
    if (!net::constant_time_eq(digest, blake3)) return damaged();
    // A device may delete its own copy once the commit is answered: the file, its time included, must
    // be on the drive before it takes the target's name, and the name before the answer.
    if (mtime) (void)platform::set_modified_time(*opened, *mtime);
    if (auto synced = files.sync_file(*opened, file->shown_folder / file->name); !synced)
      return fail(named(synced.error()));
    (void)opened->close();
    // The file replaced is freed on the pool once the reply is on its way: freeing gigabytes keeps the
    // drive busy for a while, and the device need not wait for it.
    std::expected<platform::File, platform::IoError> replaced = std::unexpected(platform::IoError{});
    std::expected<void, platform::IoError> moved;
    if (fields.overwrite) {
      replaced = files.hold_at(*folder, fields.target);
      moved = files.move_replace_at(*folder, file->name, *folder, fields.target);
    } else {
      if (files.metadata_at(*folder, fields.target, true)) return fail(HostError::exists(fields.name));
      // The mover of Rename and Copy: of any number of movers racing for the name exactly one gets it,
      // and a link that leads nowhere is no file and gives way.
      moved = files.move_no_replace_at(*folder, file->name, *folder, fields.target, platform::DanglingLink::Replace);
      if (!moved && moved.error().is(std::errc::file_exists)) return fail(HostError::exists(fields.name));
    }
    if (!moved) return fail(named(moved.error()));
    if (replaced) asio::post(pool, [held = std::move(*replaced)]() mutable { (void)held.close(); });
    // The file is in place whatever this says; only its name may not survive a power cut.
    if (auto synced = files.sync_folder(*folder, file->shown_folder); !synced)
      return std::unexpected(named(synced.error()));
    return {};
  });
}

asio::awaitable<void> abort_upload(UploadTable& uploads, asio::thread_pool& pool, const net::UploadId& id,
                                   std::optional<std::string> device) {
  auto upload = take_for_finishing(uploads, id, device);
  if (!upload) co_return;
  std::optional<PartFile> file;
  {
    auto held = co_await (*upload)->body.write();
    if (!held) {
      keep_unfinished(uploads, *upload);
      co_return;
    }
    auto& body = *held;
    co_await undo_streaming(*body, pool);
    file = std::exchange(body->file, std::nullopt);
  }
  leave_table(uploads, id, *upload);
  // A resume of the same id has taken the temporary file over.
  if (!file) co_return;
  co_await run_blocking(pool, [&] {
    if (auto in = file->open_folder()) remove_part(file->files(), *in, file->name, file->file);
  });
}

}  // namespace pellix::host
