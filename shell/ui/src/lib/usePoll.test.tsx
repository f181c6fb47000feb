// @vitest-environment jsdom
import { act, useEffect } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "./api";
import { reuse, usePoll, type Polled } from "./usePoll";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let seen: Polled<number>[];

function Probe({ fetcher, interval }: { fetcher: () => Promise<number>; interval: number }) {
  const polled = usePoll(fetcher, interval);
  useEffect(() => {
    seen.push(polled);
  });
  return null;
}

const last = () => seen[seen.length - 1];

beforeEach(() => {
  vi.useFakeTimers();
  seen = [];
  root = createRoot(document.createElement("div"));
});
afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

describe("usePoll", () => {
  it("keeps the last good answer through failures and reports the error beside it", async () => {
    const answers: (() => Promise<number>)[] = [
      () => Promise.reject(new ApiError("denied", "not now")),
      () => Promise.resolve(3),
      () => Promise.reject("plain text"),
    ];
    const fetcher = vi.fn(() => answers.shift()!());
    await act(async () => root.render(<Probe fetcher={fetcher} interval={1000} />));
    expect(last()).toMatchObject({ data: null, error: "not now", loading: false });
    await act(() => vi.advanceTimersByTimeAsync(2000)); // twice the interval after a failure
    expect(last()).toMatchObject({ data: 3, error: null });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(last()).toMatchObject({ data: 3, error: "plain text" });
    expect(fetcher).toHaveBeenCalledTimes(3);
  });

  it("calls the newest fetcher without restarting, and set replaces data only", async () => {
    const first = vi.fn(() => Promise.resolve(1));
    const second = vi.fn(() => Promise.resolve(2));
    await act(async () => root.render(<Probe fetcher={first} interval={1000} />));
    const refresh = last().refresh;
    await act(async () => root.render(<Probe fetcher={second} interval={1000} />));
    expect(second).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(second).toHaveBeenCalledTimes(1);
    expect(last().refresh).toBe(refresh);
    await act(async () => last().set(42));
    expect(last()).toMatchObject({ data: 42, error: null, loading: false });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(last().data).toBe(2);
  });

  it("never draws again an answer the same as the one shown: the very object again, a copy or an empty list", async () => {
    // The program's bridge hands back the very object it gave last when the answer's text is the same.
    const same = { a: 1 };
    const cases: { name: string; answers: unknown[] }[] = [
      { name: "the very object", answers: [same, same, same, { a: 2 }] },
      { name: "a copy", answers: [{ a: 1 }, { a: 1 }, { a: 1 }, { a: 2 }] },
      { name: "an empty list", answers: [[], [], [], [2]] },
    ];
    for (const c of cases) {
      const answers = [...c.answers];
      const fetcher = vi.fn(() => Promise.resolve(answers.length > 1 ? answers.shift()! : answers[0]));
      let renders = 0;
      function Counted() {
        usePoll(fetcher, 1000);
        renders += 1;
        return null;
      }
      await act(async () => root.render(<Counted key={c.name} />));
      const first = renders;
      await act(() => vi.advanceTimersByTimeAsync(2000));
      expect(fetcher, c.name).toHaveBeenCalledTimes(3);
      expect(renders, c.name).toBe(first);
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(renders, c.name).toBe(first + 1);
      // However long it stays the same.
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      expect(renders, c.name).toBe(first + 1);
    }
  });

  it("asks nothing while the page is out of sight and asks at once when it is back", async () => {
    let state: DocumentVisibilityState = "visible";
    const visibility = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    const turn = (to: DocumentVisibilityState) => {
      state = to;
      document.dispatchEvent(new Event("visibilitychange"));
    };
    try {
      let n = 0;
      const fetcher = vi.fn(() => Promise.resolve(++n));
      await act(async () => root.render(<Probe fetcher={fetcher} interval={1000} />));
      await act(() => vi.advanceTimersByTimeAsync(2000));
      expect(fetcher).toHaveBeenCalledTimes(3);
      act(() => turn("hidden"));
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      expect(fetcher).toHaveBeenCalledTimes(3);
      expect(last().data).toBe(3);
      await act(async () => turn("visible"));
      expect(fetcher).toHaveBeenCalledTimes(4);
      expect(last().data).toBe(4);
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(fetcher).toHaveBeenCalledTimes(5);
    } finally {
      visibility.mockRestore();
    }
  });

  it("a page that starts out of sight asks once, to be ready, then waits to be shown", async () => {
    let state: DocumentVisibilityState = "hidden";
    const visibility = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    try {
      const fetcher = vi.fn(() => Promise.resolve(7));
      await act(async () => root.render(<Probe fetcher={fetcher} interval={1000} />));
      await act(() => vi.advanceTimersByTimeAsync(30_000));
      expect(fetcher).toHaveBeenCalledTimes(1);
      expect(last()).toMatchObject({ data: 7, loading: false });
      state = "visible";
      await act(async () => document.dispatchEvent(new Event("visibilitychange")));
      expect(fetcher).toHaveBeenCalledTimes(2);
    } finally {
      visibility.mockRestore();
    }
  });

  it("gives a view the unchanged parts of a changed answer as the very values they were", async () => {
    // The free space moves on every answer; the library beside it stays the same.
    let free = 1000;
    const fetcher = vi.fn(() => Promise.resolve({ free: free--, library: { scannedAt: 1 } }));
    const libraries = new Set<unknown>();
    let renders = 0;
    function Counted() {
      const polled = usePoll(fetcher, 1000);
      renders += 1;
      if (polled.data) libraries.add(polled.data.library);
      return null;
    }
    await act(async () => root.render(<Counted />));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(fetcher.mock.calls.length).toBeGreaterThan(50);
    expect(libraries.size).toBe(1);
    // One drawing per answer, no more.
    expect(renders).toBeLessThanOrEqual(fetcher.mock.calls.length + 1);
  });

  it("stops polling when the view goes away", async () => {
    const fetcher = vi.fn(() => Promise.resolve(1));
    await act(async () => root.render(<Probe fetcher={fetcher} interval={500} />));
    act(() => root.unmount());
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetcher).toHaveBeenCalledTimes(1);
    root = createRoot(document.createElement("div"));
  });
});

describe("reuse", () => {
  it("keeps the earlier value where the two agree and makes anew only what changed", () => {
    const prev = { a: { b: [1, 2, { c: "x" }] }, d: { e: 1 }, f: null as null | number };
    const same = reuse(prev, JSON.parse(JSON.stringify(prev)));
    expect(same).toBe(prev);
    const next = reuse(prev, { a: { b: [1, 2, { c: "x" }] }, d: { e: 2 }, f: null });
    expect(next).not.toBe(prev);
    expect(next.a).toBe(prev.a);
    expect(next.d).toEqual({ e: 2 });
    expect(next).toEqual({ a: { b: [1, 2, { c: "x" }] }, d: { e: 2 }, f: null });
    const longer = reuse(prev.a.b, [1, 2, { c: "x" }, 4]);
    expect(longer).toEqual([1, 2, { c: "x" }, 4]);
    expect(longer[2]).toBe(prev.a.b[2]);
    expect(reuse(prev.a.b, [1, 2])).toEqual([1, 2]);
    expect(reuse({ a: 1 }, { a: 1, b: 2 })).toEqual({ a: 1, b: 2 });
    expect(reuse({ a: 1, b: 2 } as Record<string, number>, { a: 1 })).toEqual({ a: 1 });
    expect(reuse({ a: 1, b: 2 } as Record<string, number>, { a: 1, c: 2 })).toEqual({ a: 1, c: 2 });
    expect(reuse([1] as unknown, { 0: 1 } as unknown)).toEqual({ 0: 1 });
    expect(reuse(null as unknown, { a: 1 } as unknown)).toEqual({ a: 1 });
  });
});
