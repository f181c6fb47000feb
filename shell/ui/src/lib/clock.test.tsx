// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Ago, useAgo } from "./clock";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const start = Date.UTC(2026, 5, 15, 12, 0, 0);

let root: Root;
let box: HTMLDivElement;

beforeEach(() => {
  vi.useFakeTimers({ now: start });
  box = document.createElement("div");
  root = createRoot(box);
});
afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

// In steps of at most a second, each drawing done before the next (as a browser would).
async function pass(ms: number) {
  for (let left = ms; left > 0; left -= 1000) await act(() => vi.advanceTimersByTimeAsync(Math.min(left, 1000)));
}

describe("ages on the clock", () => {
  it("read true as the clock moves, each drawn again only when its text changes, and the view around them not", async () => {
    const texts: string[] = [];
    let outer = 0;
    function Probe({ seconds }: { seconds: number }) {
      const text = useAgo(seconds);
      texts.push(text);
      return text;
    }
    function Around() {
      outer += 1;
      return (
        <>
          <Probe seconds={start / 1000 - 30} />
          <Ago seconds={start / 1000 - 20 * 60} />
        </>
      );
    }
    await act(async () => root.render(<Around />));
    expect(box.textContent).toBe("just now20m ago");
    await pass(29_000);
    expect(texts).toEqual(["just now"]);
    await pass(1_000);
    expect(texts).toEqual(["just now", "1m ago"]);
    expect(box.textContent).toBe("1m ago20m ago");
    await pass(39 * MINUTE + 30_000);
    expect(box.textContent).toBe("40m ago1h ago");
    await pass(3 * HOUR);
    expect(box.textContent).toBe("3h ago4h ago");
    // Once a minute in the first hour, then once an hour, and never without a change.
    expect(texts.length).toBe(1 + 59 + 3);
    expect(new Set(texts).size).toBe(texts.length);
    expect(outer).toBe(1);
  });

  it("share one timer, which goes with the last of them", async () => {
    await act(async () =>
      root.render(
        <>
          <Ago seconds={start / 1000} />
          <Ago seconds={start / 1000 - 90} />
          <Ago seconds={start / 1000 - 3 * 3600} />
        </>,
      ),
    );
    expect(vi.getTimerCount()).toBe(1);
    await pass(HOUR);
    expect(vi.getTimerCount()).toBe(1);
    await act(async () => root.render(<Ago seconds={0} />));
    expect(box.textContent).toBe("never");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("wait while the page is out of sight and read true as soon as it is shown", async () => {
    let state: DocumentVisibilityState = "visible";
    const visibility = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    try {
      let drawn = 0;
      function Probe() {
        drawn += 1;
        return useAgo(start / 1000);
      }
      await act(async () => root.render(<Probe />));
      state = "hidden";
      await pass(10 * MINUTE);
      expect(drawn).toBe(1);
      expect(box.textContent).toBe("just now");
      expect(vi.getTimerCount()).toBe(0);
      state = "visible";
      await act(async () => document.dispatchEvent(new Event("visibilitychange")));
      expect(box.textContent).toBe("10m ago");
      await pass(MINUTE);
      expect(box.textContent).toBe("11m ago");
    } finally {
      visibility.mockRestore();
    }
  });
});
