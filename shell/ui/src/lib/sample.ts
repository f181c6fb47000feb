/*
 * The invented household of preview mode, built when the page loads, counted back from that moment.
 * The preview's commands (preview.ts) read and change it in place.
 */

import type { ConversionMeasured, DeviceView, DriveView, HostStatus, PairingView, Release } from "./types";
import { version } from "../../package.json";

export const MOCK_VERSION: string = version;
export const GiB = 1024 ** 3;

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

export const MEDIA_LABEL = "Media";

/** What the preview's measurement finds, at the given moment. */
export function measurement(at: number): ConversionMeasured {
  return { by: "Intel graphics", atOnce: 2, speed: 3.4, at };
}

/** The invented household, every time counted back from `now` (Unix seconds). */
function createSample(now: number): Sample {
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

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

/** The household as the page found it at its load; the commands change it in place. */
export const sample: Sample = createSample(nowSeconds());
