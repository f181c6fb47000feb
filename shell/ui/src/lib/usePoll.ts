import { useCallback, useEffect, useRef, useState } from "react";
import { Poller } from "./poll";

export interface Polled<T> {
  data: T | null;
  error: string | null;
  loading: boolean;
  refresh: () => void;
  set: (value: T) => void;
}

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * `next`, with every part that equals the same part of `prev` replaced by that part of `prev`, and
 * `prev` itself when the two are equal throughout: a view given a part that did not change gets the
 * very value it had, so it can skip drawing (the free space of the drive moves on every status while
 * the rest stays). Values are JSON: plain objects, arrays, texts, numbers, booleans and null.
 */
export function reuse<T>(prev: T, next: T): T {
  if (Object.is(prev, next)) return prev;
  if (typeof prev !== "object" || typeof next !== "object" || prev === null || next === null) return next;
  // Nothing new is made while the two agree, which on a quiet host is always.
  if (Array.isArray(prev)) {
    if (!Array.isArray(next)) return next;
    let out: unknown[] | null = prev.length === next.length ? null : [];
    for (let i = 0; i < next.length; i++) {
      const kept = i < prev.length ? reuse(prev[i] as unknown, next[i] as unknown) : next[i];
      if (out === null && kept !== prev[i]) out = prev.slice(0, i);
      if (out !== null) out.push(kept);
    }
    return (out ?? prev) as T;
  }
  if (Array.isArray(next)) return next;
  const before = prev as Record<string, unknown>;
  const after = next as Record<string, unknown>;
  const keys = Object.keys(after);
  const same = keys.length === Object.keys(before).length;
  let out: Record<string, unknown> | null = same ? null : {};
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i];
    const had = Object.prototype.hasOwnProperty.call(before, key);
    const kept = had ? reuse(before[key], after[key]) : after[key];
    if (out === null && (!had || kept !== before[key])) {
      out = {};
      for (let j = 0; j < i; j++) out[keys[j]] = before[keys[j]];
    }
    if (out !== null) out[key] = kept;
  }
  return (out ?? prev) as T;
}

/** Whether the page is out of sight (its window hidden, minimised or covered). */
export function pageHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

/**
 * Binds a Poller to a view; the last good answer stays through failures. While the page is out of
 * sight the poller asks nothing (nobody sees the answers, and every call wakes the page); when it
 * comes back into sight it asks at once, so what shows is fresh. A page that starts out of sight
 * (started at login) still asks once, so that it is ready to show. An answer the same as the one on
 * screen is never put in again, so a host where nothing happens costs the page no drawing: what a view
 * shows that follows the clock ("5m ago") draws again by itself (clock.ts).
 */
export function usePoll<T>(fetcher: () => Promise<T>, interval: number): Polled<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const latest = useRef(fetcher);
  latest.current = fetcher;
  const poller = useRef<Poller<T> | null>(null);
  // What is on screen.
  const shown = useRef<{ value: T } | null>(null);
  const errorNow = useRef<string | null>(null);
  const loadingNow = useRef(true);

  useEffect(() => {
    const p = new Poller<T>({
      fetch: () => latest.current(),
      interval,
      onData: (value) => {
        const last = shown.current;
        const kept = last ? reuse(last.value, value) : value;
        if (!last || kept !== last.value) {
          shown.current = { value: kept };
          setData(kept);
        }
        // Each only when it changes: a state set to what it holds still calls the view once more.
        if (errorNow.current !== null) setError((errorNow.current = null));
        if (loadingNow.current) setLoading((loadingNow.current = false));
      },
      onError: (failure) => {
        setError((errorNow.current = errorText(failure)));
        if (loadingNow.current) setLoading((loadingNow.current = false));
      },
    });
    poller.current = p;
    const onVisibility = () => (pageHidden() ? p.pause() : p.resume());
    if (pageHidden()) p.pause();
    p.start();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      p.stop();
      if (poller.current === p) poller.current = null;
    };
  }, [interval]);

  const refresh = useCallback(() => poller.current?.refresh(), []);
  const set = useCallback((value: T) => {
    shown.current = { value };
    setData(value);
  }, []);
  return { data, error, loading, refresh, set };
}
