import { describe, expect, it } from "vitest";
import {
  agoChangesAt,
  cn,
  dateChangesAt,
  formatAgo,
  formatBytes,
  formatCountdown,
  formatDate,
  formatRate,
  groupPin,
  lastComponent,
  usedPercent,
} from "./utils";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [102400, "100 KB"],
    [5_200_000, "5.0 MB"],
    [1024 ** 3 * 23.4, "23.4 GB"],
    [1024 ** 4 * 3, "3.0 TB"],
    [1024 ** 5 * 2, "2048 TB"],
  ])("%d gives %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("formatRate", () => {
  it.each([
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [0, "—"],
    [0.99, "—"],
    [1, "1.0 B/s"],
    [5, "5.0 B/s"],
    [999, "999 B/s"],
    [1000, "1.0 KB/s"],
    [21_800_000, "21.8 MB/s"],
    [3.2e12, "3200 GB/s"],
  ])("%d gives %s", (rate, text) => expect(formatRate(rate)).toBe(text));
});

describe("formatDate and formatAgo", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  it.each([
    [now + 60_000, "just now"],
    [now - 59_999, "just now"],
    [now - 60_000, "1m ago"],
    [now - 59 * 60_000, "59m ago"],
    [now - 3_600_000, "1h ago"],
    [now - 23.9 * 3_600_000, "23h ago"],
    [now - 86_400_000, "1d ago"],
    [now - 6.9 * 86_400_000, "6d ago"],
  ])("%d gives %s", (ms, text) => expect(formatDate(ms, now)).toBe(text));

  it("writes older moments as a date with the year", () => {
    expect(formatDate(now - 30 * 86_400_000, now)).toMatch(/2026/);
  });

  it("takes seconds, and 0 is never", () => {
    expect(formatAgo(0, now)).toBe("never");
    expect(formatAgo(now / 1000 - 7200, now)).toBe("2h ago");
  });

  // The moment named is the first at which the text reads otherwise: the same a millisecond before.
  it.each([
    [now + 60_000, now + 120_000],
    [now, now + 60_000],
    [now - 59_999, now + 1],
    [now - 60_000, now + 60_000],
    [now - 90_000, now + 30_000],
    [now - 59 * 60_000 - 1, now + 60_000 - 1],
    [now - 3_600_000, now + 3_600_000],
    [now - 23.5 * 3_600_000, now + 0.5 * 3_600_000],
    [now - 1.25 * 86_400_000, now + 0.75 * 86_400_000],
    [now - 6.5 * 86_400_000, now + 0.5 * 86_400_000],
  ])("%d next reads otherwise at %d", (ms, at) => {
    expect(dateChangesAt(ms, now)).toBe(at);
    expect(formatDate(ms, at - 1)).toBe(formatDate(ms, now));
    expect(formatDate(ms, at)).not.toBe(formatDate(ms, now));
  });

  it("names no moment for a date or for never", () => {
    expect(dateChangesAt(now - 7 * 86_400_000, now)).toBeNull();
    expect(agoChangesAt(0, now)).toBeNull();
    expect(agoChangesAt(now / 1000 - 90, now)).toBe(now + 30_000);
  });
});

describe("groupPin and formatCountdown", () => {
  it.each([
    ["482913", "482 913"],
    ["12345", "12345"],
    ["1234567", "1234567"],
    ["", ""],
  ])("PIN %s shows as %s", (pin, text) => expect(groupPin(pin)).toBe(text));

  it.each([
    [104, "1:44"],
    [125, "2:05"],
    [59.9, "0:59"],
    [0, "0:00"],
    [-5, "0:00"],
    [3600, "60:00"],
  ])("%d seconds show as %s", (seconds, text) => expect(formatCountdown(seconds)).toBe(text));
});

describe("cn", () => {
  it("drops false and empty entries", () => {
    expect(cn("a", false, "", null, undefined, "b")).toBe("a b");
  });
  it("keeps the later of two utilities for one property, theme colours included", () => {
    expect(cn("px-2 text-textDim", "px-3 text-danger")).toBe("px-3 text-danger");
    expect(cn("text-[12px] text-textFaint", "text-danger")).toBe("text-[12px] text-danger");
    expect(cn("bg-panel", "bg-panel2")).toBe("bg-panel2");
  });
});

describe("paths and fractions", () => {
  it.each([
    ["C:\\Users\\me\\Films\\", "Films"],
    ["/home/me/Media", "Media"],
    ["E:\\", "E:"],
    ["\\\\", "\\\\"],
  ])("last component of %s is %s", (path, last) => expect(lastComponent(path)).toBe(last));

  it("rounds the used fraction to whole percent and answers 0 without a size", () => {
    expect(usedPercent(25, 100)).toBe(75);
    expect(usedPercent(1, 3)).toBe(67);
    expect(usedPercent(0, 0)).toBe(0);
  });
});
