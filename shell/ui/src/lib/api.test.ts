import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, api, call, inShell, pickFolder, toApiError } from "./api";
import type { PellixBridge } from "./bridge/core";

type Invoke = PellixBridge["invoke"];

function withBridge(invoke: Invoke) {
  const bridge: PellixBridge = { invoke: vi.fn(invoke), listen: vi.fn(async () => () => {}) };
  vi.stubGlobal("window", { __PELLIX__: bridge, location: { search: "" } });
  return bridge;
}

afterEach(() => vi.unstubAllGlobals());

describe("toApiError", () => {
  it.each([
    [{ kind: "denied", message: "M" }, "denied", "M"],
    [{ kind: "weird", message: "passed on" }, "weird", "passed on"],
    ["Command nope not found", "error", "Command nope not found"],
    [{ kind: "denied" }, "error", "[object Object]"],
    [null, "error", "null"],
    [42, "error", "42"],
  ])("%j becomes kind %s", (rejected, kind, message) => {
    const error = toApiError(rejected);
    expect(error).toBeInstanceOf(ApiError);
    expect(error.name).toBe("ApiError");
    expect(error.kind).toBe(kind);
    expect(error.message).toBe(message);
  });
});

describe("call inside the program", () => {
  it("is tested afresh on every call", () => {
    expect(inShell()).toBe(false);
    withBridge(async () => null);
    expect(inShell()).toBe(true);
  });

  it("passes the name and arguments, an absent record as an empty one", async () => {
    const bridge = withBridge(async () => "ok");
    await expect(call("status")).resolves.toBe("ok");
    expect(bridge.invoke).toHaveBeenCalledWith("status", {});
  });

  it("turns refusals into ApiErrors by kind", async () => {
    withBridge(async () => {
      throw { kind: "notfound", message: "Orla’s phone was not found" };
    });
    await expect(api.revokeDevice("x")).rejects.toMatchObject({
      name: "ApiError",
      kind: "notfound",
      message: "Orla’s phone was not found",
    });
    withBridge(async () => {
      throw "invalid args `require` for command `set_require_pin`: missing";
    });
    await expect(api.setRequirePin(true)).rejects.toMatchObject({ kind: "error", message: expect.stringMatching(/^invalid args `/) });
  });

  it("sends the at-once key with null and all five section flags", async () => {
    const bridge = withBridge(async () => ({}));
    await api.setConversionAtOnce(null);
    expect(bridge.invoke).toHaveBeenLastCalledWith("set_conversion_at_once", { atOnce: null });
    await api.setSections({ movies: true, series: false, videos: true, music: true, photos: true, extra: 1 } as never);
    expect(bridge.invoke).toHaveBeenLastCalledWith("set_sections", {
      sections: { movies: true, series: false, videos: true, music: true, photos: true },
    });
  });

  it.each([
    ["revokeDevice", ["d"], "revoke_device", { id: "d" }],
    ["renameDevice", ["d", "Den"], "rename_device", { id: "d", name: "Den" }],
    ["setDeviceWritable", ["d", false], "set_device_writable", { id: "d", writable: false }],
    ["chooseVault", ["E:\\", "Media"], "choose_vault", { path: "E:\\", name: "Media" }],
    ["setStartWithWindows", [true], "set_start_with_windows", { enabled: true }],
    ["setTmdbKey", [" k "], "set_tmdb_key", { key: " k " }],
    ["installUpdate", ["C:\\x.exe"], "install_update", { path: "C:\\x.exe" }],
  ] as const)("%s sends %s with camelCase keys", async (method, args, command, sent) => {
    const bridge = withBridge(async () => true);
    await (api[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(bridge.invoke).toHaveBeenLastCalledWith(command, sent);
  });

  it("opens the folder picker for one folder and turns a cancel into null", async () => {
    const bridge = withBridge(async () => "D:\\Films");
    await expect(pickFolder()).resolves.toBe("D:\\Films");
    expect(bridge.invoke).toHaveBeenCalledWith("plugin:dialog|open", {
      options: { directory: true, multiple: false, title: "Choose a folder to share" },
    });
    withBridge(async () => null);
    await expect(pickFolder()).resolves.toBeNull();
  });
});

describe("call outside the program", () => {
  it("answers from the preview, and the picker answers null", async () => {
    await expect(call("build_info")).resolves.toBe("preview · not a real build");
    await expect(pickFolder()).resolves.toBeNull();
  });
});

describe("events inside the program", () => {
  it("hands the handler the payload alone and gives back the stop function", async () => {
    const stop = vi.fn();
    const bridge = withBridge(async () => null);
    bridge.listen = vi.fn(async (_event, handler) => {
      handler({ event: "pellix://update-progress", payload: [5, 10] });
      return stop;
    });
    const { listen } = await import("./bridge/event");
    const seen: unknown[] = [];
    const unlisten = await listen<[number, number]>("pellix://update-progress", (p) => seen.push(p));
    expect(seen).toEqual([[5, 10]]);
    unlisten();
    expect(stop).toHaveBeenCalled();
  });
});
