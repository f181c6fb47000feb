/*
 * The records the desktop program answers with, and the error its commands fail with: shared by the
 * gateway to the program (api.ts) and the preview that stands in for it (preview.ts).
 */

export interface VaultView {
  path: string;
  name: string;
  free: number;
  total: number;
  available: boolean;
  /** Folders whose changes only a rescan finds: the system's allowance of folder watches ran out. */
  unwatchedFolders: number;
}

export interface LibraryStatus {
  enabled: boolean;
  scanning: boolean;
  films: number;
  series: number;
  uncertain: number;
  withArt: number;
  posters: boolean;
  hasKey: boolean;
  scannedAt: number;
  videos: number;
  music: number;
  photos: number;
}

export interface ProfileDevice {
  name: string;
  remembered: boolean;
  lastUsed: number;
}

export interface ProfileSummary {
  id: string;
  name: string;
  color: number;
  hasPin: boolean;
  createdAt: number;
  lastUsed: number;
  devices: ProfileDevice[];
}

export interface Sections {
  movies: boolean;
  series: boolean;
  videos: boolean;
  music: boolean;
  photos: boolean;
}

export interface ConversionMeasured {
  by: string;
  atOnce: number;
  speed: number | null;
  at: number;
}

export interface ActiveConversion {
  device: string;
  file: string;
  since: number;
}

export interface ConversionStatus {
  enabled: boolean;
  available: boolean;
  detected: boolean;
  measured: ConversionMeasured | null;
  measuring: boolean;
  byHand: number | null;
  limit: number;
  active: ActiveConversion[];
}

export interface HostStatus {
  hostId: string;
  hostName: string;
  port: number;
  requirePin: boolean;
  startWithWindows: boolean;
  vault: VaultView | null;
  addresses: string[];
  deviceCount: number;
  library: LibraryStatus;
  profiles: ProfileSummary[];
  sections: Sections;
  serving: boolean;
  problem: string | null;
  conversion: ConversionStatus;
}

export interface DriveView {
  path: string;
  name: string;
  label: string;
  kind: "fixed" | "removable" | "network" | "cdrom" | "other" | string;
  free: number;
  total: number;
  ready: boolean;
}

export interface DeviceView {
  id: string;
  name: string;
  pairedAt: number;
  lastSeen: number;
  writable: boolean;
  online: boolean;
  connections: number;
  sent: number;
  received: number;
  sendRate: number;
  receiveRate: number;
}

export interface PairingView {
  id: string;
  deviceName: string;
  pin: string | null;
  secondsLeft: number;
}

export interface Release {
  version: string;
  notes: string;
  pageUrl: string;
  installerName: string;
  installerUrl: string;
  installerBytes: number;
  checksumUrl: string | null;
}

export type ErrorKind = "notfound" | "denied" | "pairing" | "exists" | "error";

export class ApiError extends Error {
  readonly kind: ErrorKind | string;

  constructor(kind: ErrorKind | string, message: string) {
    super(message);
    this.name = "ApiError";
    this.kind = kind;
  }
}
