/*
 * Preview mode: outside the desktop program, every command is answered from an invented household
 * held in memory, so the whole page can be opened and clicked through in a plain browser.
 * Answers come late (60 ms) and as fresh copies, as the program's answers do.
 */

import type {
  ConversionMeasured,
  DeviceView,
  DriveView,
  HostStatus,
  PairingView,
  Release,
  Sections,
} from "./api";
import { ApiError } from "./api";
import { version } from "../../package.json";

export const MOCK_VERSION: string = version;
export const ANSWER_DELAY = 60;
export const SCAN_TIME = 2_500;
export const MEASURE_TIME = 3_000;
const GiB = 1024 ** 3;

export const MOCK_RELEASE: Release = {
  version: "9.9.0",
  notes: [
    "## New",
    "",
    "- **Faster first scan**: large drives are indexed in about half the time.",
    "- **Posters for home videos**: folders named by year get a cover drawn from their first picture.",
    "",
    "## Fixed",
    "",
    "- **Unplugged drives**: a drive that comes back after sleep is shared again without a restart.",
    "- **Pairing on slow networks**: the PIN screen no longer times out early.",
  ].join("\n"),
  pageUrl: "https://example.com/pellix/releases/9.9.0",
  installerName: "Pellix-Host_9.9.0_x64-setup.exe",
  installerUrl: "https://example.com/pellix/releases/9.9.0/Pellix-Host_9.9.0_x64-setup.exe",
  installerBytes: 5_013_504,
  checksumUrl: "https://example.com/pellix/releases/9.9.0/Pellix-Host_9.9.0_x64-setup.exe.sha256",
};

export interface Sample {
  status: HostStatus;
  devices: DeviceView[];
  pending: PairingView[];
  drives: DriveView[];
}

const MEDIA_LABEL = "Media";

function measurement(at: number): ConversionMeasured {
  return { by: "Intel graphics", atOnce: 2, speed: 3.4, at };
}

/** The invented household, every time counted back from `now` (Unix seconds). */
export function createSample(now: number): Sample {
  const minute = 60;
  const hour = 60 * minute;
  const day = 24 * hour;
  return {
    status: {
      hostId: "5f0c9e2a7b41d8e3c6a95f10b2d74e8a3c19f6b05d2e8a7c4b61f0d93e5a2c78",
      hostName: "LOFT-WORKSTATION",
      port: 7742,
      requirePin: true,
      startWithWindows: false,
      vault: null,
      addresses: ["192.168.50.17"],
      deviceCount: 3,
      library: {
        enabled: true,
        scanning: false,
        films: 10,
        series: 4,
        uncertain: 0,
        withArt: 14,
        posters: true,
        hasKey: false,
        scannedAt: now - hour,
        videos: 8,
        music: 24,
        photos: 32,
      },
      profiles: [
        {
          id: "prof-1",
          name: "Orla",
          color: 0,
          hasPin: true,
          createdAt: now - 30 * day,
          lastUsed: now - 2 * minute,
          devices: [
            { name: "Orla’s phone", remembered: true, lastUsed: now - 2 * minute },
            { name: "Den laptop", remembered: true, lastUsed: now - 5 * hour },
          ],
        },
        {
          id: "prof-2",
          name: "Tamsin",
          color: 4,
          hasPin: true,
          createdAt: now - 12 * day,
          lastUsed: now - day,
          devices: [{ name: "Attic notebook", remembered: true, lastUsed: now - day }],
        },
        {
          id: "prof-3",
          name: "Wren",
          color: 2,
          hasPin: false,
          createdAt: now - 4 * day,
          lastUsed: now - 3 * day,
          devices: [],
        },
      ],
      sections: { movies: true, series: true, videos: true, music: true, photos: true },
      serving: true,
      problem: null,
      conversion: {
        enabled: true,
        available: true,
        detected: true,
        measured: measurement(now - day),
        measuring: false,
        byHand: null,
        limit: 2,
        active: [
          {
            device: "Orla’s phone",
            file: "TV/Harbour Lights/Season 2/Harbour Lights S02E05.mkv",
            since: now - 12 * minute,
          },
        ],
      },
    },
    devices: [
      {
        id: "dev-1",
        name: "Orla’s phone",
        pairedAt: now - 30 * day,
        lastSeen: now,
        writable: true,
        online: true,
        connections: 2,
        sent: 23.4 * GiB,
        received: 0.35 * GiB,
        sendRate: 21_800_000,
        receiveRate: 3_400,
      },
      {
        id: "dev-2",
        name: "Den laptop",
        pairedAt: now - 21 * day,
        lastSeen: now,
        writable: true,
        online: true,
        connections: 1,
        sent: 1.2 * GiB,
        received: 6.8 * GiB,
        sendRate: 0,
        receiveRate: 4_650_000,
      },
      {
        id: "dev-3",
        name: "Attic notebook",
        pairedAt: now - 12 * day,
        lastSeen: now - day,
        writable: false,
        online: false,
        connections: 0,
        sent: 0,
        received: 0,
        sendRate: 0,
        receiveRate: 0,
      },
    ],
    pending: [{ id: "pair-1", deviceName: "Kitchen tablet", pin: "482913", secondsLeft: 104 }],
    drives: [
      { path: "C:\\", name: "System (C:)", label: "System", kind: "fixed", free: 182 * GiB, total: 476 * GiB, ready: true },
      { path: "D:\\", name: "Archive (D:)", label: "Archive", kind: "fixed", free: 1210 * GiB, total: 1863 * GiB, ready: true },
      { path: "E:\\", name: "Media (E:)", label: MEDIA_LABEL, kind: "removable", free: 612 * GiB, total: 3726 * GiB, ready: true },
      { path: "F:\\", name: "Removable Disk (F:)", label: "", kind: "removable", free: 0, total: 0, ready: false },
    ],
  };
}

function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export let sample: Sample = createSample(nowSeconds());

/** Builds the household afresh, as a reload would. */
export function resetSample(now: number = nowSeconds()): void {
  sample = createSample(now);
}

export function previewFlag(name: string): boolean {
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

export const DOWNLOAD_STEPS = 12;
export const DOWNLOAD_STEP_TIME = 160;

/** Keeps the shape of a real download, so the progress bar can be seen filling. */
export async function mockDownload(release: Release): Promise<string> {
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
