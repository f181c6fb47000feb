import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_BACKOFF, Poller, backoffDelay } from "./poll";

describe("backoffDelay", () => {
  it.each([
    [0, 2000, 2000], [1, 2000, 4000], [2, 2000, 8000], [3, 2000, 10000], [4, 2000, 10000],
    [0, 1000, 1000], [1, 1000, 2000], [2, 1000, 4000], [3, 1000, 8000], [4, 1000, 10000],
    [0, 900, 900], [1, 900, 1800], [2, 900, 3600], [3, 900, 7200], [4, 900, 10000],
    [-1, 900, 900], [50, 100, 6400],
  ])("%d failures on %d ms wait %d ms", (failures, base, wait) => {
    expect(backoffDelay(failures, base)).toBe(wait);
  });

  it("caps a long base after a failure below the base itself", () => {
    expect(backoffDelay(0, 30_000)).toBe(30_000);
    expect(backoffDelay(1, 30_000)).toBe(MAX_BACKOFF);
  });
});

/** A fetch whose calls the test settles by hand. */
function controlledFetch() {
  const calls: { resolve: (v: number) => void; reject: (e: unknown) => void; at: number }[] = [];
  const fetch = vi.fn(
    () =>
      new Promise<number>((resolve, reject) => {
        calls.push({ resolve, reject, at: Date.now() });
      }),
  );
  return { fetch, calls };
}

describe("Poller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = (interval = 1000) => {
    const { fetch, calls } = controlledFetch();
    const onData = vi.fn();
    const onError = vi.fn();
    const poller = new Poller<number>({ fetch, interval, onData, onError });
    return { poller, fetch, calls, onData, onError };
  };

  it("while paused answers the call on its way but asks nothing more; resume asks at once", async () => {
    const { poller, calls, onData } = make(1000);
    poller.start();
    poller.pause();
    calls[0].resolve(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(1);
    expect(onData).toHaveBeenCalledWith(1);
    poller.resume();
    expect(calls).toHaveLength(2);
    calls[1].resolve(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(3);
    // Resumed twice, or while a call is on its way: still one loop.
    poller.resume();
    poller.pause();
    poller.resume();
    expect(calls).toHaveLength(3);
    calls[2].resolve(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(4);
  });

  it("pause while waiting cancels the timer; a refresh while paused asks once", async () => {
    const { poller, calls } = make(1000);
    poller.start();
    calls[0].resolve(1);
    await vi.advanceTimersByTimeAsync(500);
    poller.pause();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(1);
    poller.refresh();
    expect(calls).toHaveLength(2);
    calls[1].resolve(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(2);
  });

  it("counts each wait from the end of the previous call and never overlaps", async () => {
    const { poller, calls, onData } = make(1000);
    poller.start();
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5000); // a slow call: nothing else starts meanwhile
    expect(calls).toHaveLength(1);
    calls[0].resolve(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    expect(onData).toHaveBeenCalledWith(1);
  });

  it("backs off after failures and returns to the interval after a success", async () => {
    const { poller, calls, onError, onData } = make(1000);
    poller.start();
    calls[0].reject(new Error("down"));
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls).toHaveLength(1);
    expect(poller.failureCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    calls[1].reject(new Error("down"));
    await vi.advanceTimersByTimeAsync(4000);
    expect(calls).toHaveLength(3);
    calls[2].resolve(7);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(4);
    expect(onError).toHaveBeenCalledTimes(2);
    expect(onData).toHaveBeenCalledWith(7);
    expect(poller.failureCount()).toBe(0);
  });

  it("refresh while waiting calls at once and keeps the failure count", async () => {
    const { poller, calls } = make(1000);
    poller.start();
    calls[0].reject(new Error("x"));
    await vi.advanceTimersByTimeAsync(500);
    poller.refresh();
    expect(calls).toHaveLength(2);
    expect(poller.failureCount()).toBe(1);
    calls[1].resolve(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(3);
  });

  it("refresh while a call is in flight changes nothing", async () => {
    const { poller, calls } = make(1000);
    poller.start();
    poller.refresh();
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300);
    calls[0].resolve(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
  });

  it("stop during a call delivers nothing and sets no timer", async () => {
    const { poller, calls, onData, onError } = make(1000);
    poller.start();
    poller.stop();
    calls[0].resolve(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(onData).not.toHaveBeenCalled();
    expect(onError).not.toHaveBeenCalled();
    expect(calls).toHaveLength(1);
    poller.refresh();
    expect(calls).toHaveLength(1);
  });

  it("stop while waiting cancels the timer", async () => {
    const { poller, calls } = make(1000);
    poller.start();
    calls[0].resolve(1);
    await vi.advanceTimersByTimeAsync(10);
    poller.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("start after stop with the old call on its way keeps one loop only", async () => {
    const { poller, calls, onData } = make(1000);
    poller.start();
    poller.stop();
    poller.start();
    expect(calls).toHaveLength(1);
    calls[0].resolve(5);
    await vi.advanceTimersByTimeAsync(0);
    expect(onData).toHaveBeenCalledWith(5);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a fetch that throws counts as a failure and the loop goes on", async () => {
    const onError = vi.fn();
    let n = 0;
    const poller = new Poller<number>({
      fetch: () => {
        n += 1;
        throw new Error("sync");
      },
      interval: 100,
      onData: () => {},
      onError,
    });
    poller.start();
    await vi.advanceTimersByTimeAsync(200);
    expect(n).toBe(2);
    expect(onError).toHaveBeenCalledTimes(2);
    poller.stop();
  });
});
