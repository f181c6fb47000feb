#pragma once
// Uploads in chunks: WriteBegin opens an upload (or resumes one by its id), chunks arrive strictly in
// order into a temporary file beside the target, and the commit checks the size and the BLAKE3 hash of
// everything received before it moves the file into place. The table of open uploads, behind
// "uploads lock", is independent of the connections: a device may go on with an upload on a new one,
// also after the host restarted, since a resume needs nothing but the temporary file. Only the device
// that began an upload goes on with it while the host runs; after a restart the first to resume the
// id takes it, which only a device that was told the id can do.
//
// Each chunk is written at the offset it claims (which must be the count received so far), so a
// failed or retried write can never leave stray bytes behind what the hash covers, and the commit
// checks the file's own length as well as the count.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/upload_table.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/file_system.h"
#include "pellix/platform/files.h"

namespace pellix::host {

class Vault;

// Where an upload's temporary file lies, as begin found it: its folder and the file itself by what
// the drive knows them as, never by a path name. Each chunk, the commit and the abort find the folder
// again beneath the vault and act only when it and the file are still the ones begin found and made,
// so a folder swapped for a link meanwhile is refused rather than followed. Nothing is held open
// between them: an upload left unfinished holds no descriptor and keeps no drive from being unmounted.
struct PartFile {
  PartFile(Vault::Inside vault, std::string folder_path, EntryIdentity folder, std::string name, EntryIdentity file,
           std::filesystem::path shown_folder)
      : folder_path(std::move(folder_path)),
        folder(folder),
        name(std::move(name)),
        file(file),
        shown_folder(std::move(shown_folder)),
        vault_(std::move(vault)) {}

  std::string folder_path;  // the folder as a cleaned share path
  EntryIdentity folder;
  std::string name;  // temp_upload_name of the id
  EntryIdentity file;
  std::filesystem::path shown_folder;  // where begin found the folder; only what the syncs' watchers are told

  // The drive as the file is reached through it.
  const platform::FileSystem& files() const { return vault_.files(); }

  // The folder, found again; ENOENT when it is another one now.
  std::expected<platform::Handle, platform::IoError> open_folder() const;
  // The file in its folder found again, for writing, neither created nor truncated; ENOENT when it is
  // another one now.
  std::expected<platform::File, platform::IoError> open_in(const platform::Handle& in) const;
  std::expected<platform::File, platform::IoError> open() const;

private:
  Vault::Inside vault_;  // as served when begun, without a folder held open
};

// The fields of one upload, behind the upload's own asynchronous lock.
struct UploadBody {
  std::string name;    // the path as the device sent it; every message names the upload by it
  std::string target;  // its last name, in the temporary file's folder
  std::uint64_t size = 0;
  std::uint64_t received = 0;  // the bytes the temporary file holds and the next chunk's offset
  bool overwrite = false;
  net::Blake3 hasher;                  // over bytes 0 .. received
  std::optional<PartFile> file;  // taken out by the commit and the abort

  // A chunk being written while its body still arrives (StreamedChunk). Its bytes lie in the
  // temporary file behind `received` and count for nothing until the chunk, whole, takes them over.
  struct Streaming {
    std::uint64_t ticket = 0;  // which StreamedChunk writes them
    std::uint64_t length = 0;      // the chunk's data bytes
    std::uint64_t written = 0;     // in the file from `received` on
    net::Blake3 hashed;            // over bytes 0 .. received + written
  };
  std::optional<Streaming> streaming;
};

// The entries of one id follow one another in the table, and only one of them writes into the
// temporary file at a time: whoever takes the id over (a resume, the commit, the abort) first puts
// itself in the entry's place, then waits for the entry before it to let go of the file, so the file's
// length it reads is what that entry counted and nothing cuts the file back behind it.
struct Upload {
  explicit Upload(UploadBody body, std::optional<std::string> owner = std::nullopt)
      : owner(std::move(owner)), body(std::move(body)) {}
  const std::optional<std::string> owner;  // the device that began it: the one that goes on with it, and counts it
  AsyncShared<UploadBody> body;            // taken for writing only: one holder at a time
  // Under "uploads lock": begun and holding its count (until then its beginner holds `body`), and
  // being committed or aborted (it stays in the table, unseen, until it has let go of the file).
  bool ready = false;
  bool finishing = false;
  std::optional<PartFile> part;  // under "uploads lock", once ready: a copy, read without the upload's lock
};

using RandomSource = std::function<std::expected<net::Bytes, net::NetError>(std::size_t)>;

struct UploadStart {
  net::UploadId id{};
  std::uint64_t offset = 0;  // where the device goes on sending
};

// ".pellix-{}.part" with the id's 32 lower-case hex digits.
std::string temp_upload_name(const net::UploadId& id);

// An upload's temporary file, by the last name of a share-relative path or of an entry on the drive
// (resolved, so a link is known by what it leads to). Its name carries the upload's id and its bytes
// are the uploading device's: no device sees it in a listing or a change, and none reads it.
bool names_part_file(std::string_view path);
bool is_part_file(const std::filesystem::path& entry);
// The refusal of a read of one, naming the path as sent.
HostError part_file_refusal(std::string_view path);

asio::awaitable<std::expected<UploadStart, HostError>> begin_upload(UploadTable& uploads, asio::thread_pool& pool,
                                                                    const Vault& vault, std::string path,
                                                                    std::uint64_t size, bool overwrite,
                                                                    std::optional<std::string> resume,
                                                                    RandomSource random = {},
                                                                    std::optional<std::string> owner = std::nullopt);
// The refusal of a WriteBegin from a device that keeps as many unfinished uploads as it may.
std::string too_many_uploads_text(std::string_view path);
// An upload is the device's that began it (`owner`, the device's token hash): a chunk, a commit, an
// abort or a resume from any other device finds no such upload.

// The new count received. Bytes another chunk is writing as it arrives are undone first: this one
// goes before them.
asio::awaitable<std::expected<std::uint64_t, HostError>> write_chunk(UploadTable& uploads, asio::thread_pool& pool,
                                                                     const net::UploadId& id, std::uint64_t offset,
                                                                     net::ByteView data,
                                                                     std::optional<std::string> device = std::nullopt);

// A large chunk written into the temporary file while its body still arrives, so that receiving and
// writing overlap. It only writes ahead: its bytes count once the chunk, its whole body in, finishes.
// Until then whoever else takes the upload's fields first undoes them (the file goes back to
// `received`), and the chunk then goes the ordinary way; end() undoes them too, so a body cut short
// leaves nothing behind.
class StreamedChunk {
public:
  // Takes the upload for `length` data bytes at `offset`, when a chunk there would be taken now;
  // none otherwise.
  static asio::awaitable<std::optional<StreamedChunk>> begin(UploadTable& uploads, asio::thread_pool& pool,
                                                             const net::UploadId& id, std::uint64_t offset,
                                                             std::uint64_t length,
                                                             std::optional<std::string> device = std::nullopt);
  // The next bytes of the data, in order, written and hashed on the pool. After a failure or once
  // they were undone, nothing more is written.
  asio::awaitable<void> write(net::ByteView piece);
  // With the whole body in: the new count received, as write_chunk of the same chunk answers. The
  // bytes written are taken over while they are all still this chunk's; else `data` goes as any chunk.
  asio::awaitable<std::expected<std::uint64_t, HostError>> finish(UploadTable& uploads, const net::UploadId& id,
                                                                  std::uint64_t offset, net::ByteView data,
                                                                  std::optional<std::string> device = std::nullopt);
  // Undoes the bytes written, unless finish has taken them over.
  asio::awaitable<void> end();

private:
  StreamedChunk(std::shared_ptr<Upload> upload, asio::thread_pool& pool, std::uint64_t ticket)
      : upload_(std::move(upload)), pool_(&pool), ticket_(ticket) {}
  std::shared_ptr<Upload> upload_;
  asio::thread_pool* pool_;
  std::uint64_t ticket_;
  bool live_ = true;
};

// Answered only once the file is on the drive under its name: synced before it is moved into place,
// its folder synced after.
asio::awaitable<std::expected<void, HostError>> commit_upload(UploadTable& uploads, asio::thread_pool& pool,
                                                              const net::UploadId& id, std::string blake3,
                                                              std::optional<std::int64_t> mtime,
                                                              std::optional<std::string> device = std::nullopt);
// Never fails; an unknown id, or another device's, does nothing.
asio::awaitable<void> abort_upload(UploadTable& uploads, asio::thread_pool& pool, const net::UploadId& id,
                                   std::optional<std::string> device = std::nullopt);

std::expected<std::shared_ptr<Upload>, HostError> lookup_upload(UploadTable& uploads, const net::UploadId& id,
                                                                const std::optional<std::string>& device = std::nullopt);
// The hash state over the whole file, read through `files` in 1 MiB pieces; later chunks continue it.
std::expected<net::Blake3, platform::IoError> hash_partial_upload(const platform::File& file,
                                                                  const platform::FileSystem& files);

}  // namespace pellix::host
