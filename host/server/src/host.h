#pragma once
// The host as the desktop shell drives it: loading and starting it, sharing, the status snapshot and
// the work behind every dashboard command. The shell includes this header and no other of the host's,
// and takes none of the host's locks: whatever a command reads or changes of the host happens here.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the commands name of the host: its errors and records, the runtime they run on, the settings'
// whereabouts, and the parts whose operations the commands call as they stand.
#include "pellix/host/convert/convert.h"
#include "pellix/host/core/autostart.h"
#include "pellix/host/core/drives.h"
#include "pellix/host/core/errors.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/traffic.h"
#include "pellix/host/server/ui.h"
#include "pellix/host/server/vault_watch.h"

namespace pellix::host::dashboard {

// Starts the libraries that change the process's environment when they first start (the picture
// library): called before any other thread runs, since those threads read the environment meanwhile.
void start_process_libraries();

// Loads "host.json" (or writes it on a first start), hands over the video library and converter found
// in the resource folder's "lib", and starts the host. The error is the failure's own text.
std::expected<HostRef, std::string> load_and_start_host(const std::filesystem::path& config_file,
                                                        const std::optional<std::filesystem::path>& resource_dir,
                                                        std::uint16_t* port);

// Starts sharing on the runtime; `problem` receives the text of why it stopped.
void start_sharing(HostRef host, std::shared_ptr<std::atomic<bool>> serving, std::function<void(std::string)> problem,
                   std::uint16_t port);

// The HostStatus record of the running host, as JSON.
asio::awaitable<std::string> status_json(HostRef host, bool serving, std::optional<std::string> problem);

// The paired devices with their traffic; `rates` is the caller's record of the last counters, which
// this moves on to now, taken after the host's copies so that no lock is held inside another.
std::string device_views_json(HostState& host, Guarded<TransferRates>& rates);
// Moves `rates` on to now as a `devices` call would, when nobody has for `quiet` or longer and somebody
// had before: a page that stops asking while its window is hidden then finds, when it asks again, the
// rates of the last moments rather than an average over the whole time it was away. Before the first
// measuring call it does nothing, so that call still shows no rates. Answers whether it measured.
bool measure_rates_when_unasked(HostState& host, Guarded<TransferRates>& rates, std::chrono::nanoseconds quiet);
std::string pairing_views_json(HostState& host);

// The library's switches with what follows them: a scan, or the devices told that the library changed.
asio::awaitable<std::expected<void, HostError>> set_library_enabled(HostRef host, bool enabled);
std::expected<void, HostError> set_posters(HostRef host, bool enabled);
std::expected<void, HostError> set_tmdb_key(HostRef host, std::string_view key);
asio::awaitable<std::expected<void, HostError>> set_sections(HostRef host, const Sections& sections);
void rescan_library(HostRef host);

// The drives the first screen offers as the vault, as the page shows them.
std::string drive_views_json(const std::vector<DriveInfo>& drives);
// Listed on the blocking pool: slow or sleeping drives keep one of its threads, never a task's worker.
asio::awaitable<std::string> drives_json();

}  // namespace pellix::host::dashboard
