/*
 * Preview mode: outside the desktop program, every command is answered from an invented household
 * held in memory (sample.ts), so the whole page can be opened and clicked through in a plain browser.
 * Answers come late (60 ms) and as fresh copies, as the program's answers do.
 */

import { ApiError, type HostStatus, type Release, type Sections } from "./types";
import { GiB, MEDIA_LABEL, MOCK_RELEASE, MOCK_VERSION, measurement, nowSeconds, sample } from "./sample";

const ANSWER_DELAY = 60;
const SCAN_TIME = 2_500;
const MEASURE_TIME = 3_000;

function previewFlag(name: string): boolean {
  if (typeof window === "undefined") return false;
  return new URLSearchParams(window.location.search).has(name);
}

function copy<T>(value: T): T {
  return structuredClone(value);
}

const text = (value: unknown): string => (value === undefined || value === null ? "" : String(value));

function statusAnswer(): HostStatus {
  const s = sample.status;
  if (previewFlag("shared") && s.vault === null) {
    const media = sample.drives.find((d) => d.label === MEDIA_LABEL) ?? sample.drives[1];
    if (media) {
      s.vault = {
        path: media.path,
        name: media.label || media.name,
        free: media.free,
        total: media.total,
        available: true,
        unwatchedFolders: 0,
      };
    }
  }
  if (previewFlag("missing") && s.vault !== null) {
    const unplugged = copy(s);
    unplugged.vault = { ...unplugged.vault!, free: 0, total: 0, available: false };
    return unplugged;
  }
  return copy(s);
}

type Args = Record<string, unknown>;

function answer(command: string, args: Args): unknown {
  const s = sample.status;
  switch (command) {
    case "status":
      return statusAnswer();
    case "list_drives":
      return copy(sample.drives);
    case "choose_vault": {
      const path = text(args.path);
      const drive = sample.drives.find((d) => d.path === path);
      const name = text(args.name);
      s.vault = {
        path,
        name: name !== "" ? name : (drive?.name ?? "Vault"),
        free: drive ? drive.free : 400 * GiB,
        total: drive ? drive.total : 1000 * GiB,
        available: true,
        unwatchedFolders: 0,
      };
      return statusAnswer();
    }
    case "set_host_name":
      s.hostName = text(args.name);
      return statusAnswer();
    case "devices":
      return copy(sample.devices);
    case "revoke_device":
      sample.devices = sample.devices.filter((d) => d.id !== args.id);
      s.deviceCount = sample.devices.length;
      return true;
    case "rename_device": {
      const device = sample.devices.find((d) => d.id === args.id);
      if (device) device.name = text(args.name);
      return device !== undefined;
    }
    case "set_device_writable": {
      const device = sample.devices.find((d) => d.id === args.id);
      if (device) device.writable = Boolean(args.writable);
      return device !== undefined;
    }
    case "pending_pairings":
      return copy(sample.pending);
    case "deny_pairing":
      sample.pending = sample.pending.filter((p) => p.id !== args.id);
      return true;
    case "set_require_pin":
      s.requirePin = Boolean(args.require);
      sample.pending = [];
      return statusAnswer();
    case "set_start_with_windows":
      s.startWithWindows = Boolean(args.enabled);
      return statusAnswer();
    case "set_library_enabled": {
      const on = Boolean(args.enabled);
      const lib = s.library;
      Object.assign(lib, {
        enabled: on,
        scanning: false,
        films: on ? 42 : 0,
        series: on ? 7 : 0,
        uncertain: on ? 3 : 0,
        withArt: on && lib.posters ? 46 : 0,
        scannedAt: on ? nowSeconds() : 0,
        videos: 14,
        music: 212,
        photos: 1840,
      });
      return statusAnswer();
    }
    case "rescan_library":
      s.library.scanning = true;
      setTimeout(() => {
        sample.status.library.scanning = false;
        sample.status.library.scannedAt = nowSeconds();
      }, SCAN_TIME);
      return statusAnswer();
    case "set_conversion":
      s.conversion.enabled = Boolean(args.enabled);
      return statusAnswer();
    case "set_conversion_at_once": {
      const atOnce = args.atOnce === undefined || args.atOnce === null ? null : Number(args.atOnce);
      s.conversion.byHand = atOnce;
      s.conversion.limit = atOnce ?? s.conversion.measured?.atOnce ?? 1;
      return statusAnswer();
    }
    case "measure_conversion":
      s.conversion.measuring = true;
      setTimeout(() => {
        const c = sample.status.conversion;
        c.measuring = false;
        c.measured = measurement(nowSeconds());
        if (c.byHand === null) c.limit = 2;
      }, MEASURE_TIME);
      return statusAnswer();
    case "set_posters": {
      const on = Boolean(args.enabled);
      s.library.posters = on;
      s.library.withArt = on ? s.library.films + s.library.series : 0;
      return statusAnswer();
    }
    case "reset_profile_pin": {
      const profile = s.profiles.find((p) => p.id === args.id);
      if (profile) {
        profile.hasPin = false;
        profile.devices = [];
      }
      return statusAnswer();
    }
    case "remove_profile":
      s.profiles = s.profiles.filter((p) => p.id !== args.id);
      return statusAnswer();
    case "set_sections":
      s.sections = args.sections as Sections;
      return statusAnswer();
    case "set_tmdb_key":
      s.library.hasKey = text(args.key).trim() !== "";
      return statusAnswer();
    case "build_info":
      return "preview · not a real build";
    case "app_version":
      return MOCK_VERSION;
    case "check_update":
      return previewFlag("update") ? copy(MOCK_RELEASE) : null;
    case "install_update":
    case "open_log_folder":
    case "open_vault_folder":
      return null;
    default:
      throw new ApiError("error", `no sample data for ${command}`);
  }
}

const DOWNLOAD_STEPS = 12;
const DOWNLOAD_STEP_TIME = 160;

/** Keeps the shape of a real download, so the progress bar can be seen filling. */
async function mockDownload(release: Release): Promise<string> {
  const total = release.installerBytes;
  for (let k = 1; k <= DOWNLOAD_STEPS; k++) {
    await new Promise((resolve) => setTimeout(resolve, DOWNLOAD_STEP_TIME));
    const had = Math.min(Math.ceil((total / DOWNLOAD_STEPS) * k), total);
    if (typeof window !== "undefined") {
      window.dispatchEvent(new CustomEvent("pellix://update-progress", { detail: [had, total] }));
    }
  }
  return `C:\\Users\\preview\\AppData\\Local\\Temp\\Pellix Updates\\${release.installerName}`;
}

export function mock(command: string, args: Args = {}): Promise<unknown> {
  if (command === "download_update") return mockDownload(args.release as Release);
  return new Promise((resolve, reject) => {
    setTimeout(() => {
      try {
        resolve(answer(command, args ?? {}));
      } catch (error) {
        reject(error);
      }
    }, ANSWER_DELAY);
  });
}
