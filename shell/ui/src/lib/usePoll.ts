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

/** Binds a Poller to a view; the last good answer stays through failures. */
export function usePoll<T>(fetcher: () => Promise<T>, interval: number): Polled<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const latest = useRef(fetcher);
  latest.current = fetcher;
  const poller = useRef<Poller<T> | null>(null);

  useEffect(() => {
    const p = new Poller<T>({
      fetch: () => latest.current(),
      interval,
      onData: (value) => {
        setData(value);
        setError(null);
        setLoading(false);
      },
      onError: (failure) => {
        setError(errorText(failure));
        setLoading(false);
      },
    });
    poller.current = p;
    p.start();
    return () => {
      p.stop();
      if (poller.current === p) poller.current = null;
    };
  }, [interval]);

  const refresh = useCallback(() => poller.current?.refresh(), []);
  const set = useCallback((value: T) => setData(value), []);
  return { data, error, loading, refresh, set };
}
