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
 * An answer the same as the one on screen is not put in again, so a host where nothing happens costs
 * the page no drawing; but at least this often it is, since what a view shows may also follow the
 * clock ("5m ago").
 */
export const SAME_ANSWER_REFRESH = 15_000;

/** Whether the page is out of sight (its window hidden, minimised or covered). */
export function pageHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

/**
 * Binds a Poller to a view; the last good answer stays through failures. While the page is out of
 * sight the poller asks nothing (nobody sees the answers, and every call wakes the page); when it
 * comes back into sight it asks at once, so what shows is fresh. A page that starts out of sight
 * (started at login) still asks once, so that it is ready to show.
 */
export function usePoll<T>(fetcher: () => Promise<T>, interval: number): Polled<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const latest = useRef(fetcher);
  latest.current = fetcher;
  const poller = useRef<Poller<T> | null>(null);
  // What is on screen, as text, and when it was put there.
  const shown = useRef<{ text: string; at: number } | null>(null);
  const errorNow = useRef<string | null>(null);
  const loadingNow = useRef(true);

  useEffect(() => {
    const p = new Poller<T>({
      fetch: () => latest.current(),
      interval,
      onData: (value) => {
        const text = JSON.stringify(value);
        const now = Date.now();
        const last = shown.current;
        if (!last || last.text !== text || now - last.at >= SAME_ANSWER_REFRESH) {
          shown.current = { text, at: now };
          setData(value);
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
    shown.current = { text: JSON.stringify(value), at: Date.now() };
    setData(value);
  }, []);
  return { data, error, loading, refresh, set };
}
