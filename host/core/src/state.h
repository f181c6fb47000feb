#pragma once
// HostState: the one shared state of the running host, made once by start_host and held through a
// shared pointer by the shell, every connection task, every dashboard command and every background
// task. Each part sits behind its own named lock; locks are taken one at a time (the nested pairs are
// registry then profiles, and library then config).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/config.h"
#include "pellix/host/core/converter.h"
#include "pellix/host/core/errors.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/progress_store.h"
#include "pellix/host/core/quality_store.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/stars_store.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/traffic.h"
#include "pellix/host/core/upload_table.h"
#include "pellix/net/tls.h"

namespace pellix::host {

namespace media {
struct SubtitleIndex;
}
class WatchHandle;

// The vault folder that passed its check, shared with every pass that touches files in it.
struct VaultRoot {
  std::filesystem::path root;  // canonical
  std::string name;
  bool writable = true;
  // The host's configuration folder (canonical), kept from devices even when the vault holds it.
  std::filesystem::path withheld = {};
  // The folder as chosen, before it was made canonical: it names the vault's stores.
  std::filesystem::path path = {};
  // The count of vault changes when this root began to be served; work begun under one generation
  // stores nothing once another is served.
  std::uint64_t generation = 0;
};

// The clocks of the host; tests inject their own.
struct Clocks {
  // Whole Unix seconds, 0 when the system clock reads earlier than 1970.
  std::function<std::int64_t()> unix_now;
  std::function<MonotonicTime()> monotonic_now;

  static Clocks system();
};

// When the last library scan ended and how long it took.
struct ScanClock {
  MonotonicTime ended;
  std::chrono::nanoseconds took{0};
};

// The collections part: the record of the collections file with its revision, and the file it
// belongs to (none: no vault chosen), swapped together as a PerVault store is.
struct CollectionsState : media::Stored {
  std::optional<std::filesystem::path> file;
};

// A per-vault store together with the file it belongs to, swapped together when the vault changes,
// so a save never writes one vault's store into another vault's file. No file: no vault chosen, and
// the store changes in memory only.
template <class T>
struct PerVault {
  T store;
  std::optional<std::filesystem::path> file;
};

class HostState;

// What the host needs from outside besides the settings: where its tasks run and its clocks.
struct HostOptions {
  asio::any_io_executor executor;          // none: the shared runtime
  asio::thread_pool* blocking = nullptr;   // none: the shared runtime's pool
  std::optional<Clocks> clocks;            // none: the system's
  // Replaces the library scan's pass (tests).
  std::function<asio::awaitable<void>(std::shared_ptr<HostState>)> scan_pass;
};

class HostState : public std::enable_shared_from_this<HostState> {
public:
  HostState(net::HostIdentity identity, std::filesystem::path config_path, HostConfig config, HostOptions options);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  const net::HostIdentity identity;
  const std::filesystem::path config_path;
  Converter converter;
  Watch<std::uint64_t> vault_changed{0};
  Broadcast<std::string> kicks{16};
  const std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  Guarded<HostConfig> config;
  AsyncShared<std::shared_ptr<const VaultRoot>> served;
  Guarded<Registry> registry{"registry lock"};
  Guarded<Uploads> uploads{"uploads lock"};
  Traffic traffic;
  AsyncShared<std::shared_ptr<WatchHandle>> change_sender;
  Guarded<media::Library> library{"library lock"};
  Guarded<CollectionsState> collections{"collections lock"};
  AsyncSemaphore thumbnail_permits{2};
  std::atomic<std::uint64_t> thumbnails_made{0};
  Guarded<media::PictureSizes> picture_sizes{"measured lock"};
  Guarded<std::shared_ptr<const media::SubtitleIndex>> subtitles{"subtitles lock"};
  Guarded<std::vector<std::string>> arrivals{"arrivals lock"};
  Guarded<std::optional<ScanClock>> scan_clock{"scan clock"};
  Guarded<PerVault<media::Progress>> progress{"progress lock"};
  Guarded<ProfileState> profiles{"profiles lock"};
  Guarded<PerVault<Stars>> stars{"stars lock"};
  std::atomic<bool> vault_gone{false};
  std::atomic<bool> sizing{false};
  std::atomic<bool> scanning{false};
  std::atomic<bool> scan_again{false};

  const Clocks clocks;
  const asio::any_io_executor executor;
  asio::thread_pool& blocking;

  std::int64_t unix_now() const { return clocks.unix_now(); }
  MonotonicTime monotonic_now() const { return clocks.monotonic_now(); }

  // Every save of a store goes through its saver, which takes the store's copy under its save lock
  // (before the locks of what it copies): the file always holds one whole snapshot, and a later
  // snapshot is never overwritten by an older one.
  json::StoreFile config_saves{config_path, host_config_store_options};
  json::StoreSaver progress_saves;
  json::StoreSaver stars_saves{stars_store_options};
  json::StoreSaver library_saves;
  json::StoreSaver collections_saves;
  json::StoreSaver picture_sizes_saves;

  // The scan itself; the library scan task runs it between its flag handling.
  std::function<asio::awaitable<void>(std::shared_ptr<HostState>)> scan_pass;
  // Vault reloads run one at a time.
  AsyncShared<int> reload_lock;
};

using HostRef = std::shared_ptr<HostState>;

// The per-vault stores as host start and the vault's reload read them; the two whose damage is worth
// a line in the log (the library index and the watch progress) are logged here.
media::Library load_library(const std::filesystem::path& path);
CollectionsState load_collections(const std::filesystem::path& path);
media::Progress load_progress(const std::filesystem::path& path);

// Accessors: each takes its lock, copies and releases it.
// The folder of the settings file, which holds the host's own data.
std::filesystem::path config_folder(const std::filesystem::path& config_path);
std::filesystem::path data_dir(const HostState& state);
std::optional<std::filesystem::path> vault_path(HostState& state);
std::string vault_name(HostState& state);
std::string host_name(HostState& state);
bool library_enabled(HostState& state);
Sections sections(HostState& state);
std::shared_ptr<const media::SubtitleIndex> subtitles_store(HostState& state);
// The scan throttle: zero when no wait is due.
std::chrono::nanoseconds scan_wait_remaining(HostState& state);

// The vault being served, or none while no drive is served.
asio::awaitable<std::shared_ptr<const VaultRoot>> served_vault(HostState& state);

}  // namespace pellix::host
