/*
 * The page's one gateway to the desktop program: its commands go through the program's bridge
 * (bridge/core.ts says what the program provides).
 *
 * Outside the program (a plain browser) there is no bridge, and `call` answers from the preview's
 * sample household instead (preview.ts).
 */

import { mock } from "./preview";
import { ApiError, type DeviceView, type DriveView, type HostStatus, type PairingView, type Release, type Sections } from "./types";

export const BRIDGE_GLOBAL = "__PELLIX__";

export type {
  ActiveConversion,
  ConversionMeasured,
  ConversionStatus,
  DeviceView,
  DriveView,
  ErrorKind,
  HostStatus,
  LibraryStatus,
  PairingView,
  ProfileDevice,
  ProfileSummary,
  Release,
  Sections,
  VaultView,
} from "./types";
export { ApiError } from "./types";

/** Turns whatever the bridge rejected with into an ApiError. */
export function toApiError(rejected: unknown): ApiError {
  if (typeof rejected === "object" && rejected !== null && "kind" in rejected && "message" in rejected) {
    const { kind, message } = rejected as { kind: string; message: string };
    return new ApiError(kind, message);
  }
  return new ApiError("error", String(rejected));
}

/** Tested on every call: the bridge object may be put in after this module has loaded. */
export function inShell(): boolean {
  return typeof window !== "undefined" && window[BRIDGE_GLOBAL] !== undefined;
}

export type Args = Record<string, unknown>;

type CoreModule = typeof import("./bridge/core");
// One loading of the calling module serves every call; once loaded it is called straight away, as a
// poll's every call would otherwise go through the module loader again.
let coreLoading: Promise<CoreModule> | undefined;
let core: CoreModule | undefined;

export async function call<T>(command: string, args?: Args): Promise<T> {
  if (!inShell()) return (await mock(command, args)) as T;
  // A failure to load the calling module reaches the caller as it is (and the next call tries again).
  if (!core) {
    coreLoading ??= import("./bridge/core").catch((failure: unknown) => {
      coreLoading = undefined;
      throw failure;
    });
    core = await coreLoading;
  }
  try {
    return (await core.invoke(command, args ?? {})) as T;
  } catch (rejected) {
    throw toApiError(rejected);
  }
}

export const api = {
  appVersion: () => call<string>("app_version"),
  checkUpdate: () => call<Release | null>("check_update"),
  downloadUpdate: (release: Release) => call<string>("download_update", { release }),
  installUpdate: (path: string) => call<null>("install_update", { path }),
  status: () => call<HostStatus>("status"),
  listDrives: () => call<DriveView[]>("list_drives"),
  chooseVault: (path: string, name: string) => call<HostStatus>("choose_vault", { path, name }),
  setHostName: (name: string) => call<HostStatus>("set_host_name", { name }),
  devices: () => call<DeviceView[]>("devices"),
  revokeDevice: (id: string) => call<boolean>("revoke_device", { id }),
  renameDevice: (id: string, name: string) => call<boolean>("rename_device", { id, name }),
  setDeviceWritable: (id: string, writable: boolean) => call<boolean>("set_device_writable", { id, writable }),
  pendingPairings: () => call<PairingView[]>("pending_pairings"),
  denyPairing: (id: string) => call<boolean>("deny_pairing", { id }),
  setRequirePin: (require: boolean) => call<HostStatus>("set_require_pin", { require }),
  setStartWithWindows: (enabled: boolean) => call<HostStatus>("set_start_with_windows", { enabled }),
  setLibraryEnabled: (enabled: boolean) => call<HostStatus>("set_library_enabled", { enabled }),
  rescanLibrary: () => call<HostStatus>("rescan_library"),
  setPosters: (enabled: boolean) => call<HostStatus>("set_posters", { enabled }),
  setConversion: (enabled: boolean) => call<HostStatus>("set_conversion", { enabled }),
  // null is sent as a value: the key is never left out.
  setConversionAtOnce: (atOnce: number | null) => call<HostStatus>("set_conversion_at_once", { atOnce }),
  measureConversion: () => call<HostStatus>("measure_conversion"),
  setTmdbKey: (key: string) => call<HostStatus>("set_tmdb_key", { key }),
  resetProfilePin: (id: string) => call<HostStatus>("reset_profile_pin", { id }),
  removeProfile: (id: string) => call<HostStatus>("remove_profile", { id }),
  setSections: (sections: Sections) =>
    call<HostStatus>("set_sections", {
      sections: {
        movies: sections.movies,
        series: sections.series,
        videos: sections.videos,
        music: sections.music,
        photos: sections.photos,
      },
    }),
  openVaultFolder: () => call<null>("open_vault_folder"),
  buildInfo: () => call<string>("build_info"),
  openLogFolder: () => call<null>("open_log_folder"),
};

export const PICK_TITLE = "Choose a folder to share";

/** The native folder picker; null when cancelled, and always outside the program. */
export async function pickFolder(): Promise<string | null> {
  if (!inShell()) return null;
  const { open } = await import("./bridge/dialog");
  const picked = await open({ directory: true, multiple: false, title: PICK_TITLE });
  return typeof picked === "string" ? picked : null;
}
