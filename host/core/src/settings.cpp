#include "pellix/host/core/settings.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/state.h"
#include "pellix/json/store.h"
#include "pellix/json/utf8.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/files.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

fs::path config_path() {
  fs::path base;
  if (const char* appdata = env("APPDATA")) {
    base = appdata;
  } else if (const char* xdg = env("XDG_CONFIG_HOME")) {
    base = xdg;
  } else if (const char* home = env("HOME")) {
    base = fs::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "Pellix" / "host.json";
}

std::string default_host_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* v = std::getenv(name); v && json::is_utf8(v)) return v;
  }
  // A desktop session exports neither variable; the system's own name is what COMPUTERNAME holds on Windows.
  char system_name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(system_name, sizeof system_name - 1) == 0 && system_name[0] != '\0' && json::is_utf8(system_name)) {
    return system_name;
  }
  return "Pellix Host";
}

std::expected<HostConfig, HostError> new_config(std::string_view host_name) {
  auto identity = net::new_identity(host_name);
  if (!identity) return std::unexpected(HostError::bad_request(fmt::format("could not create an identity: {}", identity.error())));
  HostConfig c;
  c.cert_der = net::hex_encode(identity->cert_der);
  c.key_der = net::hex_encode(identity->key_der);
  c.vault_path.reset();
  c.vault_name = "Vault";
  c.host_name = std::string(host_name);
  c.port = 7742;
  c.require_pin = true;
  c.start_with_windows = false;
  c.library_enabled = false;
  c.posters = false;
  c.tmdb_key.clear();
  c.sections = Sections{};
  c.convert_enabled = true;
  c.convert_at_once.reset();
  c.convert_measured.reset();
  return c;
}

std::expected<HostConfig, HostError> load_config(const fs::path& path, std::string_view host_name) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes && bytes.error().is(std::errc::no_such_file_or_directory)) {
    auto made = new_config(host_name);
    if (!made) return made;
    if (auto written = write_config(*made, path); !written) return std::unexpected(written.error());
    return made;
  }
  if (!bytes) return std::unexpected(HostError::io(bytes.error()));

  auto parsed = parse_host_config(*bytes);
  if (!parsed)
    return std::unexpected(HostError::bad_request(fmt::format(
        "{} did not parse ({}). Move it aside to start fresh, but every paired device will have to pair again.",
        display_path(path), parsed.error().message())));
  return std::move(*parsed);
}

std::expected<net::HostIdentity, HostError> load_identity(const HostConfig& config) {
  auto cert = net::hex_decode(config.cert_der);
  if (!cert) return std::unexpected(HostError::proto(cert.error()));
  auto key = net::hex_decode(config.key_der);
  if (!key) return std::unexpected(HostError::proto(key.error()));
  auto identity = net::identity_from_der(std::move(*cert), std::move(*key));
  if (!identity) return std::unexpected(HostError::bad_request(fmt::format("stored identity is unusable: {}", identity.error())));
  return std::move(*identity);
}

namespace {

std::expected<void, HostError> config_saved(const std::expected<void, json::SaveError>& saved) {
  if (saved) return {};
  if (!saved.error().is_io())
    return std::unexpected(HostError::bad_request(fmt::format("could not encode the config: {}", saved.error().message)));
  return std::unexpected(HostError::io(saved.error().code));
}

}  // namespace

std::expected<void, HostError> write_config(const HostConfig& config, const fs::path& path) {
  // Folders first, as the store procedure does, so a record that cannot be encoded still leaves them.
  if (path.has_parent_path()) {
    // Only the folders made here become owner-only: a folder that was there keeps its mode.
    std::vector<fs::path> made;
    std::error_code ec;
    for (fs::path folder = path.parent_path(); !folder.empty() && !fs::exists(fs::symlink_status(folder, ec));
         folder = folder.parent_path()) {
      made.push_back(folder);
      if (folder == folder.parent_path()) break;
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(HostError::io(ec));
    for (const auto& folder : made) fs::permissions(folder, fs::perms::owner_all, ec);
  }
  json::StoreFile file(path, host_config_store_options);
  return config_saved(file.save([&] { return host_config_text(config); }));
}

namespace {

// The lists whose own stores are the live copies: the devices, the profiles and their sign-ins.
struct LiveLists {
  std::vector<Device> devices;
  std::vector<Profile> profiles;
  std::vector<ProfileToken> tokens;
};

LiveLists live_lists(HostState& state) {
  LiveLists lists;
  lists.devices = state.devices.registry.lock()->devices;
  auto p = state.profiles.accounts.lock();
  lists.profiles = p->profiles;
  lists.tokens = p->tokens;
  return lists;
}

// The settings as they are now, with the devices and the profiles of their own stores. The caller
// holds the save lock from this copy to the rename, so a copy taken later never lands before an
// earlier one.
HostConfig config_to_save(HostState& state) {
  auto lists = live_lists(state);
  auto config = state.config.lock();
  config->devices = std::move(lists.devices);
  config->profiles = std::move(lists.profiles);
  config->profile_tokens = std::move(lists.tokens);
  return *config;
}

}  // namespace

std::expected<void, HostError> save_config(HostState& state) {
  return config_saved(state.config_saves.save([&] { return host_config_text(config_to_save(state)); }));
}

std::expected<bool, HostError> save_config_if_changed(HostState& state) {
  // The settings record keeps the three lists as the last save wrote them.
  auto lists = live_lists(state);
  bool changed;
  {
    auto config = state.config.lock();
    changed = lists.devices != config->devices || lists.profiles != config->profiles ||
              lists.tokens != config->profile_tokens;
  }
  if (!changed) return false;
  if (auto saved = save_config(state); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::expected<void, HostError> save_config_with(HostState& state, const std::function<void(HostConfig&)>& change) {
  // The change reaches memory under the save lock too, so no other save can write the settings without it.
  return config_saved(state.config_saves.save(
      [&] {
        HostConfig copy = config_to_save(state);
        change(copy);
        return host_config_text(copy);
      },
      [&] { change(*state.config.lock()); }));
}

}  // namespace pellix::host
