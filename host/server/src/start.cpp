#include "pellix/host/server/start.h"

#include "pellix/host/server/vault_watch.h"

#include <fmt/format.h>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/profile_makers.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/progress.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/stars.h"
#include "pellix/host/core/vault_drive.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/subs.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/host/vault/watch.h"
#include "pellix/platform/memory.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// The file is there, so the vault was last served as a drive of its own; which one is lost. Taken as
// a drive of its own, it is served only while a drive is mounted at its path, never the folder on the
// system's drive that a drive away leaves there. The record says so from now on, the damaged file kept
// beside it.
VaultDrive damaged_vault_drive(const fs::path& data, const fs::path& vault, const std::string& why) {
  VaultDrive record{vault, std::nullopt};
  const auto file = vault_drive_path(data);
  const auto aside = damaged_vault_drive_path(data);
  auto kept = set_aside_vault_drive(file, aside, record);
  logger(server_target)
      ->warn("{} could not be read ({}){}; {} is served only while a drive is mounted there, until it is chosen again",
             file.string(), why, kept ? fmt::format(", so it was moved to {}", aside.string()) : std::string(),
             display_path(vault));
  if (!kept) logger(server_target)->warn("could not move {} aside: {}", file.string(), kept.error());
  return record;
}

}  // namespace

std::expected<HostRef, HostError> start_host(HostConfig config, fs::path config_path, HostOptions options) {
  auto log = logger(server_target);
  auto identity = load_identity(config);
  if (!identity) return std::unexpected(identity.error());
  // Here, on the main thread, before sharing can start any child process (see start_imaging).
  media::start_imaging();
  platform::set_freed_memory_bounds(allocator_own_block_bytes, allocator_kept_free_bytes);

  Clocks clocks = options.clocks ? *options.clocks : Clocks::system();
  Registry registry;
  registry.devices = config.devices;
  registry.require_pin = config.require_pin;
  auto let_go = prune_devices(registry.devices, clocks.unix_now());

  auto data = config_folder(config_path);
  std::shared_ptr<const VaultRoot> served;
  std::shared_ptr<WatchHandle> watcher;
  bool gone = false;
  // A vault that was a drive of its own is served only as that drive, also when the host starts
  // while it is away.
  std::optional<VaultDrive> was_drive;
  if (config.vault_path) {
    auto loaded = load_vault_drive(vault_drive_path(data));
    was_drive = loaded ? std::move(*loaded) : damaged_vault_drive(data, *config.vault_path, loaded.error());
    if (was_drive && was_drive->vault_path != *config.vault_path) was_drive.reset();
  }
  std::optional<platform::FileSystemIdentity> gone_identity;
  if (was_drive && was_drive->drive) gone_identity = drive_identity(*was_drive->drive);
  if (config.vault_path) {
    auto checked = check_vault_path(*config.vault_path, config.vault_name,
                                    options.files ? options.files : platform::system_files());
    if (!checked) {
      log->warn("{} is not available ({}); waiting for it to come back", display_path(*config.vault_path), checked.error());
      gone = true;
    } else if (was_drive && !is_gone_drive(*checked, gone_identity)) {
      log->warn("{} is not the drive that was shared; waiting for it to come back", display_path(*config.vault_path));
      gone = true;
    } else {
      checked->withheld = withheld_folder(config_folder(config_path));
      served = std::make_shared<const VaultRoot>(std::move(*checked));
      if (auto w = start_watcher(Vault(served)))
        watcher = std::move(*w);
      else
        log->warn("changes will not be live: {}", w.error());
      keep_vault_drive(data, *served);
    }
  }

  if (auto cleared = clear_legacy_progress(data); cleared > 0)
    log->info("cleared {} watch histories from before profiles", cleared);
  ProfileState profiles;
  profiles.profiles = config.profiles;
  profiles.tokens = config.profile_tokens;
  prune_profile_tokens(profiles.tokens, clocks.unix_now());
  auto stored_makers = load_profile_makers(profile_makers_path(data));
  if (stored_makers.damage)
    log->warn("{} could not be read ({}); which device made each profile is taken from the sign-ins still held",
              display_path(profile_makers_path(data)), *stored_makers.damage);
  profiles.makers = start_makers(stored_makers.makers, profiles.profiles, profiles.tokens);
  // A profile made before the file was kept, or one removed since, is told to the file at once.
  const bool makers_changed = stored_makers.damage || profiles.makers != stored_makers.makers;
  auto stores = load_vault_stores(data, config.vault_path, config.library_enabled, profiles.makers);

  bool convert_enabled = config.convert_enabled;
  auto at_once = config.convert_at_once;
  auto measured = config.convert_measured;

  options.clocks = std::move(clocks);
  auto state = std::make_shared<HostState>(std::move(*identity), std::move(config_path), std::move(config), std::move(options));
  // Nothing else holds the state yet, so the parts are filled without waiting on anyone.
  *state->devices.registry.lock() = std::move(registry);
  state->vault.served.unguarded() = std::move(served);
  state->vault.change_sender.unguarded() = std::move(watcher);
  install_vault_stores(*state, std::move(stores));
  *state->profiles.accounts.lock() = std::move(profiles);
  state->vault.gone.store(gone);
  state->vault.gone_drive = gone && was_drive;
  state->vault.gone_drive_identity = state->vault.gone_drive ? gone_identity : std::nullopt;
  configure_converter(state->converter, convert_enabled, at_once, std::move(measured));
  if (makers_changed) save_profile_makers(*state);

  if (let_go > 0) {
    log->info("let go of {} devices that never came back", let_go);
    if (auto saved = save_config(*state); !saved) return std::unexpected(saved.error());
  }
  return state;
}

}  // namespace pellix::host
