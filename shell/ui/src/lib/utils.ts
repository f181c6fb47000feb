import { twMerge } from "tailwind-merge";

/** The longest name the user can type for the host or the vault. */
export const NAME_LIMIT = 48;

/** The easing of every entrance and move: a quick start that settles softly. */
export const EASE = [0.22, 1, 0.36, 1] as const;

export type ClassValue = string | false | null | undefined | 0;

/** One class list: false or empty entries dropped, and of two utilities for the same property the later kept. */
export function cn(...classes: ClassValue[]): string {
  return twMerge(classes.filter((c): c is string => typeof c === "string" && c.length > 0).join(" "));
}

function scaled(value: number, step: number, units: string[]): string {
  let unit = 0;
  while (value >= step && unit < units.length - 1) {
    value /= step;
    unit += 1;
  }
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(1)} ${units[unit]}`;
}

/** Sizes go in steps of 1024. */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return "0 B";
  if (bytes < 1024) return `${bytes} B`;
  return scaled(bytes / 1024, 1024, ["KB", "MB", "GB", "TB"]);
}

/** Speeds go in steps of 1000, so they agree with what other programs show for the same link. */
export function formatRate(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond < 1) return "—";
  return scaled(bytesPerSecond, 1000, ["B/s", "KB/s", "MB/s", "GB/s"]);
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** A moment in milliseconds, as the time since then. */
export function formatDate(ms: number, now: number = Date.now()): string {
  const elapsed = now - ms;
  if (elapsed < MINUTE) return "just now";
  if (elapsed < HOUR) return `${Math.floor(elapsed / MINUTE)}m ago`;
  if (elapsed < DAY) return `${Math.floor(elapsed / HOUR)}h ago`;
  if (elapsed < 7 * DAY) return `${Math.floor(elapsed / DAY)}d ago`;
  return new Date(ms).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}

/** The host speaks Unix seconds. */
export function formatAgo(seconds: number, now: number = Date.now()): string {
  if (seconds === 0) return "never";
  return formatDate(seconds * 1000, now);
}

/** When `formatDate(ms)` next reads otherwise than it does at `now`; null: never (a date). */
export function dateChangesAt(ms: number, now: number = Date.now()): number | null {
  const elapsed = now - ms;
  if (elapsed < MINUTE) return ms + MINUTE;
  const step = elapsed < HOUR ? MINUTE : elapsed < DAY ? HOUR : elapsed < 7 * DAY ? DAY : 0;
  if (step === 0) return null;
  return ms + (Math.floor(elapsed / step) + 1) * step;
}

/** When `formatAgo(seconds)` next reads otherwise than it does at `now`; null: never. */
export function agoChangesAt(seconds: number, now: number = Date.now()): number | null {
  return seconds === 0 ? null : dateChangesAt(seconds * 1000, now);
}

/** A six-character PIN is read out loud in two halves. */
export function groupPin(pin: string): string {
  return pin.length === 6 ? `${pin.slice(0, 3)} ${pin.slice(3)}` : pin;
}

export function formatCountdown(seconds: number): string {
  const whole = Math.max(0, Math.trunc(Number.isFinite(seconds) ? seconds : 0));
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

/** The last component of a path, split at either kind of slash. */
export function lastComponent(path: string): string {
  const pieces = path.split(/[\\/]/).filter((p) => p.length > 0);
  return pieces.length > 0 ? pieces[pieces.length - 1] : path;
}

/** Used fraction of a drive, in whole percent. */
export function usedPercent(free: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.round(((total - free) / total) * 100);
}
