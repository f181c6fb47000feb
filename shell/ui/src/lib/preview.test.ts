import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostStatus, Release } from "./types";

// Each test loads the preview afresh, as a reload of the page would, with its household counted back
// from the same moment.
let mock: (typeof import("./preview"))["mock"];
let sample: (typeof import("./sample"))["sample"];
let MOCK_RELEASE: Release;
let MOCK_VERSION: string;
const mockDownload = (release: Release) => mock("download_update", { release }) as Promise<string>;

const GiB = 1024 ** 3;

function withFlags(search: string) {
  const target = new EventTarget();
  vi.stubGlobal("window", {
    location: { search },
    dispatchEvent: (e: Event) => target.dispatchEvent(e),
    addEventListener: target.addEventListener.bind(target),
  });
  return target;
}

beforeEach(async () => {
  vi.useFakeTimers();
  const now = Date.now();
  vi.setSystemTime(1_800_000_000 * 1000);
  vi.resetModules();
  ({ mock } = await import("./preview"));
  ({ sample, MOCK_RELEASE, MOCK_VERSION } = await import("./sample"));
  vi.setSystemTime(now);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function ask<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const answer = mock(command, args);
  await vi.advanceTimersByTimeAsync(60);
  return (await answer) as T;
}

describe("preview answers", () => {
  it("come after 60 ms as distinct copies", async () => {
    const pending = mock("status");
    let settled = false;
    pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(59);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const a = (await pending) as HostStatus;
    const b = await ask<HostStatus>("status");
    expect(a).toEqual(b);
    expect(a).not.toBe(b);
    a.hostName = "changed";
    expect(b.hostName).not.toBe("changed");
    expect(sample.status.hostName).not.toBe("changed");
  });

  it("chooses a vault that is none of the sample drives", async () => {
    const s = await ask<HostStatus>("choose_vault", { path: "Z:\\Elsewhere", name: "" });
    expect(s.vault).toEqual({ path: "Z:\\Elsewhere", name: "Vault", free: 400 * GiB, total: 1000 * GiB, available: true, unwatchedFolders: 0 });
    const named = await ask<HostStatus>("choose_vault", { path: "C:\\", name: "Work" });
    expect(named.vault?.name).toBe("Work");
    const byDrive = await ask<HostStatus>("choose_vault", { path: "C:\\", name: "" });
    expect(byDrive.vault?.name).toBe("System (C:)");
  });

  it("sets the at-once limit back to the measurement with null", async () => {
    await ask("set_conversion_at_once", { atOnce: 5 });
    expect(sample.status.conversion.limit).toBe(5);
    const s = await ask<HostStatus>("set_conversion_at_once", { atOnce: null });
    expect(s.conversion.byHand).toBeNull();
    expect(s.conversion.limit).toBe(2);
    sample.status.conversion.measured = null;
    expect((await ask<HostStatus>("set_conversion_at_once", {})).conversion.limit).toBe(1);
  });

  it("answers true for removals of unknown ids", async () => {
    await expect(ask("revoke_device", { id: "nobody" })).resolves.toBe(true);
    await expect(ask("deny_pairing", { id: "nobody" })).resolves.toBe(true);
    await expect(ask("rename_device", { id: "nobody", name: "x" })).resolves.toBe(false);
    await ask("revoke_device", { id: "dev-1" });
    expect(sample.status.deviceCount).toBe(2);
  });

  it("finishes a scan and a measurement by timer", async () => {
    const scanning = await ask<HostStatus>("rescan_library");
    expect(scanning.library.scanning).toBe(true);
    await vi.advanceTimersByTimeAsync(2500);
    expect(sample.status.library.scanning).toBe(false);
    const measuring = await ask<HostStatus>("measure_conversion");
    expect(measuring.conversion.measuring).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(sample.status.conversion.measuring).toBe(false);
  });

  it("drops pending requests when the PIN setting changes", async () => {
    expect(sample.pending).toHaveLength(1);
    await ask("set_require_pin", { require: false });
    expect(sample.pending).toHaveLength(0);
  });

  it("fails a command without sample data", async () => {
    const pending = mock("frobnicate");
    const seen = pending.catch((e) => e);
    await vi.advanceTimersByTimeAsync(60);
    expect(await seen).toMatchObject({ name: "ApiError", kind: "error", message: "no sample data for frobnicate" });
  });

  it("answers the version and no update without the flag", async () => {
    expect(MOCK_VERSION).toBe("1.4.4");
    await expect(ask("check_update")).resolves.toBeNull();
  });
});

describe("preview flags", () => {
  it("missing without a chosen vault changes nothing", async () => {
    withFlags("?missing");
    expect((await ask<HostStatus>("status")).vault).toBeNull();
  });

  it("shared and missing show the media drive unplugged from the first status", async () => {
    withFlags("?shared&missing");
    const s = await ask<HostStatus>("status");
    expect(s.vault).toMatchObject({ path: "E:\\", name: "Media", free: 0, total: 0, available: false });
    expect(sample.status.vault?.available).toBe(true);
    expect(sample.status.vault?.total).toBeGreaterThan(0);
  });

  it("update offers the sample release", async () => {
    withFlags("?update=1");
    await expect(ask("check_update")).resolves.toEqual(MOCK_RELEASE);
  });

  it("the preview download fires twelve progress events and ends in the installer's name", async () => {
    const target = withFlags("");
    const seen: [number, number][] = [];
    target.addEventListener("pellix://update-progress", (e) => seen.push((e as CustomEvent).detail));
    const done = mockDownload({ ...MOCK_RELEASE, installerBytes: 1000 });
    await vi.advanceTimersByTimeAsync(12 * 160);
    expect(await done).toMatch(/Pellix-Host_9\.9\.0_x64-setup\.exe$/);
    expect(seen).toHaveLength(12);
    expect(seen[0]).toEqual([84, 1000]);
    expect(seen[11]).toEqual([1000, 1000]);
  });
});

describe("preview's place", () => {
  // The gateway loads the preview; the preview and its household take the records from their own file.
  it.each(["preview.ts", "sample.ts", "types.ts"])("%s does not import the gateway", async (file) => {
    const { readFile } = await import("node:fs/promises");
    const source = await readFile(new URL(file, import.meta.url), "utf8");
    expect(source).not.toMatch(/from\s+["']\.\/api["']/);
  });
});
