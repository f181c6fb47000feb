// @vitest-environment jsdom
import { act, createElement, useEffect } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, type Release } from "./api";
import { offered, parseNotes, percentOf, type Span, type UpdateState } from "./updates";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The module keeps one state for the page's life: each test loads it afresh (and the api it asks).
type Updates = typeof import("./updates");
let api: (typeof import("./api"))["api"];
let checkForUpdate: Updates["checkForUpdate"];
let downloadUpdate: Updates["downloadUpdate"];
let installUpdate: Updates["installUpdate"];
let startUpdateChecks: Updates["startUpdateChecks"];
let useUpdate: Updates["useUpdate"];

// What the page draws: every state the banner's hook gave, in order.
let root: Root;
let drawn: UpdateState[];
function Banner() {
  const s = useUpdate();
  useEffect(() => {
    drawn.push(s);
  }, [s]);
  return null;
}
const updateState = () => drawn[drawn.length - 1];

// A press or an event the test sees to its end, then what the page draws after it.
const press = (run: () => unknown) =>
  act(async () => {
    await run();
  });

// One whose end is still to come: started, waited on until `until` holds, then what the page draws;
// its promise is handed back to be seen to its end later.
async function begin(run: () => Promise<void>, until: () => void = () => {}) {
  let done!: Promise<void>;
  await act(async () => {
    done = run();
    await vi.waitFor(until);
  });
  return { done };
}

const EVERY = 12 * 60 * 60 * 1000;

const release: Release = {
  version: "1.5.0",
  notes: "",
  pageUrl: "https://example.com/r",
  installerName: "setup.exe",
  installerUrl: "https://example.com/setup.exe",
  installerBytes: 1000,
  checksumUrl: "https://example.com/setup.exe.sha256",
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const progress = (had: number, total: number) =>
  window.dispatchEvent(new CustomEvent("pellix://update-progress", { detail: [had, total] }));

beforeEach(async () => {
  vi.resetModules();
  ({ api } = await import("./api"));
  ({ checkForUpdate, downloadUpdate, installUpdate, startUpdateChecks, useUpdate } = await import("./updates"));
  drawn = [];
  root = createRoot(document.createElement("div"));
  await act(async () => root.render(createElement(Banner)));
});
afterEach(() => {
  act(() => root.unmount());
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("checks", () => {
  it("a check asked for shows checking, then the offer or current", async () => {
    const answer = deferred<Release | null>();
    vi.spyOn(api, "checkUpdate").mockReturnValue(answer.promise);
    const { done } = await begin(() => checkForUpdate(false));
    expect(updateState().kind).toBe("checking");
    await press(() => {
      answer.resolve(release);
      return done;
    });
    expect(updateState()).toEqual({ kind: "available", release });
    expect(drawn.map((d) => d.kind)).toEqual(["idle", "checking", "available"]);

    vi.spyOn(api, "checkUpdate").mockResolvedValue(null);
    await press(() => checkForUpdate(true));
    expect(updateState().kind).toBe("current");
  });

  it("a quiet failure changes nothing; one asked for says why", async () => {
    vi.spyOn(api, "checkUpdate").mockRejectedValue(new ApiError("error", "the release feed answered 503"));
    await press(() => checkForUpdate(true));
    expect(updateState().kind).toBe("idle");
    await press(() => checkForUpdate(false));
    expect(updateState()).toEqual({ kind: "failed", why: "the release feed answered 503" });
    vi.spyOn(api, "checkUpdate").mockRejectedValue("plain text");
    await press(() => checkForUpdate(false));
    expect(updateState()).toEqual({ kind: "failed", why: "plain text" });
  });

  it("never replaces a download started while it was on its way", async () => {
    vi.spyOn(api, "checkUpdate").mockResolvedValue(release);
    await press(() => checkForUpdate(true));
    const check = deferred<Release | null>();
    vi.spyOn(api, "checkUpdate").mockReturnValue(check.promise);
    const download = deferred<string>();
    const started = vi.spyOn(api, "downloadUpdate").mockReturnValue(download.promise);
    const quiet = await begin(() => checkForUpdate(true));
    const downloading = await begin(downloadUpdate, () => expect(started).toHaveBeenCalled());
    expect(updateState().kind).toBe("downloading");
    await press(() => {
      check.resolve(null);
      return quiet.done;
    });
    expect(updateState().kind).toBe("downloading");
    // Checks while downloading or ready do not even ask.
    const asked = vi.spyOn(api, "checkUpdate");
    asked.mockClear();
    await press(() => checkForUpdate(false));
    await press(() => {
      download.resolve("/tmp/setup.exe");
      return downloading.done;
    });
    expect(updateState()).toEqual({ kind: "ready", release, path: "/tmp/setup.exe" });
    await press(() => checkForUpdate(false));
    expect(asked).not.toHaveBeenCalled();
  });

  it("checks at once, every twelve hours, and on coming back into view late", async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 11, 16) });
    const asked = vi.spyOn(api, "checkUpdate").mockRejectedValue(new Error("offline"));
    const visible = vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    const comeBack = () => document.dispatchEvent(new Event("visibilitychange"));
    startUpdateChecks();
    startUpdateChecks();
    expect(asked).toHaveBeenCalledTimes(1);
    await press(() => vi.advanceTimersByTimeAsync(0));
    // No answer yet, so every return into view checks again.
    comeBack();
    expect(asked).toHaveBeenCalledTimes(2);
    asked.mockResolvedValue(null);
    comeBack();
    await press(() => vi.advanceTimersByTimeAsync(0));
    expect(asked).toHaveBeenCalledTimes(3);
    comeBack();
    expect(asked).toHaveBeenCalledTimes(3);
    await press(() => vi.advanceTimersByTimeAsync(EVERY));
    expect(asked).toHaveBeenCalledTimes(4);
    visible.mockReturnValue("hidden");
    vi.setSystemTime(Date.now() + EVERY + 1);
    comeBack();
    expect(asked).toHaveBeenCalledTimes(4);
    // A check asked for counts as one: coming back into view just after it does not check again.
    visible.mockReturnValue("visible");
    await press(() => checkForUpdate(false));
    expect(asked).toHaveBeenCalledTimes(5);
    comeBack();
    expect(asked).toHaveBeenCalledTimes(5);
  });
});

describe("download and install", () => {
  async function offer() {
    vi.spyOn(api, "checkUpdate").mockResolvedValue(release);
    await press(() => checkForUpdate(true));
  }

  it("follows the progress pairs while downloading and ignores them after", async () => {
    await offer();
    const download = deferred<string>();
    const started = vi.spyOn(api, "downloadUpdate").mockReturnValue(download.promise);
    const { done } = await begin(downloadUpdate, () => expect(started).toHaveBeenCalled());
    expect(started).toHaveBeenCalledWith(release);
    expect(updateState()).toEqual({ kind: "downloading", release, had: 0, total: 1000 });
    await press(() => progress(250, 1000));
    expect(percentOf(updateState())).toBe(25);
    await press(() => progress(333, 1000));
    expect(updateState()).toMatchObject({ had: 333, total: 1000 });
    expect(percentOf(updateState())).toBe(33);
    await press(() => {
      download.resolve("/tmp/setup.exe");
      return done;
    });
    await press(() => progress(1000, 1000));
    expect(updateState()).toEqual({ kind: "ready", release, path: "/tmp/setup.exe" });
  });

  it("a failed download takes the offer away with the shell's text", async () => {
    await offer();
    vi.spyOn(api, "downloadUpdate").mockRejectedValue(new ApiError("error", "the checksum did not match"));
    await press(downloadUpdate);
    expect(updateState()).toEqual({ kind: "failed", why: "the checksum did not match" });
    expect(offered(updateState())).toBe(false);
  });

  it("downloads only from an offer and installs only what is ready; a failed install stays ready", async () => {
    const download = vi.spyOn(api, "downloadUpdate").mockResolvedValue("/tmp/setup.exe");
    const install = vi.spyOn(api, "installUpdate").mockRejectedValue(new ApiError("error", "could not start"));
    await press(downloadUpdate);
    await press(installUpdate);
    expect(download).not.toHaveBeenCalled();
    expect(install).not.toHaveBeenCalled();
    await offer();
    await press(downloadUpdate);
    await press(installUpdate);
    expect(install).toHaveBeenCalledWith("/tmp/setup.exe");
    expect(updateState().kind).toBe("ready");
  });

  it("an offer without an installer stays an offer: nothing is downloaded or installed", async () => {
    const pageOnly: Release = { ...release, installerName: "", installerUrl: "", installerBytes: 0, checksumUrl: null };
    vi.spyOn(api, "checkUpdate").mockResolvedValue(pageOnly);
    const download = vi.spyOn(api, "downloadUpdate").mockResolvedValue("/tmp/setup.exe");
    const install = vi.spyOn(api, "installUpdate").mockResolvedValue(null);
    await press(() => checkForUpdate(true));
    await press(downloadUpdate);
    await press(installUpdate);
    expect(download).not.toHaveBeenCalled();
    expect(install).not.toHaveBeenCalled();
    expect(updateState()).toEqual({ kind: "available", release: pageOnly });
  });

  it.each<[string, UpdateState, number]>([
    ["a total of 0", { kind: "downloading", release, had: 10, total: 0 }, 0],
    ["half a percent", { kind: "downloading", release, had: 5, total: 1000 }, 1],
    ["all", { kind: "downloading", release, had: 1000, total: 1000 }, 100],
    ["no download", { kind: "available", release }, 0],
  ])("percent of %s is %d", (_, s, percent) => expect(percentOf(s)).toBe(percent));
});

describe("release notes", () => {
  const t = (text: string) => ({ text });
  const b = (text: string) => ({ text, bold: true as const });

  it.each<[string, ReturnType<typeof parseNotes>]>([
    ["## New\n- one\n- two", [
      { kind: "heading", spans: [t("New")] },
      { kind: "bullet", spans: [t("one")] },
      { kind: "bullet", spans: [t("two")] },
    ]],
    ["####### seven\n#joined", [{ kind: "text", spans: [t("####### seven #joined")] }]],
    ["first\r\nsecond\r\n\r\n\r\n\r\nthird", [
      { kind: "text", spans: [t("first second")] },
      { kind: "text", spans: [t("third")] },
    ]],
    ["above\n---\n***\n___\nbelow", [
      { kind: "text", spans: [t("above")] },
      { kind: "text", spans: [t("below")] },
    ]],
    ["- - -", [{ kind: "bullet", spans: [t("- -")] }]],
    ["1. numbered\n2. list", [{ kind: "text", spans: [t("1. numbered 2. list")] }]],
    ["text\n# Heading\n+ bullet\nmore", [
      { kind: "text", spans: [t("text")] },
      { kind: "heading", spans: [t("Heading")] },
      { kind: "bullet", spans: [t("bullet")] },
      { kind: "text", spans: [t("more")] },
    ]],
    ["  \n\n", []],
  ])("%j", (notes, blocks) => expect(parseNotes(notes)).toEqual(blocks));

  it.each<[string, Span[]]>([
    ["plain", [t("plain")]],
    ["a **bold** b", [t("a "), b("bold"), t(" b")]],
    ["**Fixed `host.json` saves**", [b("Fixed "), { text: "host.json", bold: true as const, code: true as const }, b(" saves")]],
    ["`**not bold**`", [{ text: "**not bold**", code: true as const }]],
    ["a ** stray", [t("a ** stray")]],
    ["empty **** and ``", [t("empty **** and ``")]],
    ["one ` tick", [t("one ` tick")]],
  ])("spans of %j", (line, spans) => expect(parseNotes(line)).toEqual([{ kind: "text", spans }]));
});
