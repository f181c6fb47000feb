import { useEffect, useReducer } from "react";
import { pageHidden } from "./usePoll";
import { agoChangesAt, formatAgo } from "./utils";

// The texts that follow the clock ("5m ago") draw again by themselves, and only when they would read
// otherwise: each asks for the moment its text next changes, and one timer, set for the earliest of
// those moments, draws again those whose moment has come. Nothing else on the page draws for the
// clock, so a poll's answer that did not change (often the very same object) is never put in again.

interface Waiter {
  at: number;
  redraw: () => void;
}

const waiting = new Set<Waiter>();
let timer: ReturnType<typeof setTimeout> | undefined;
let timerAt = Infinity;
let watching = false;

// setTimeout's longest wait; a later moment is reached in steps.
const LONGEST_WAIT = 2 ** 31 - 1;

function arm(): void {
  let earliest = Infinity;
  for (const w of waiting) earliest = Math.min(earliest, w.at);
  if (earliest === timerAt) return;
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
  timerAt = earliest;
  if (earliest !== Infinity) timer = setTimeout(wake, Math.min(Math.max(0, earliest - Date.now()), LONGEST_WAIT));
}

function wake(): void {
  timer = undefined;
  timerAt = Infinity;
  // Out of sight nobody reads them: they draw when the page is shown again.
  if (pageHidden()) return;
  const now = Date.now();
  for (const w of Array.from(waiting)) {
    if (w.at > now) continue;
    waiting.delete(w);
    w.redraw();
  }
  arm();
}

function watchVisibility(): void {
  if (watching || typeof document === "undefined") return;
  watching = true;
  document.addEventListener("visibilitychange", () => {
    if (!pageHidden()) wake();
  });
}

/** Draws the calling view again at `at` (Date.now's milliseconds); null: never by the clock. */
export function useRedrawAt(at: number | null): void {
  const [drawn, redraw] = useReducer((n: number) => n + 1, 0);
  // Asked again after each drawing it caused, even should the clock have stepped back meanwhile.
  useEffect(() => {
    if (at === null) return;
    watchVisibility();
    const w: Waiter = { at, redraw };
    waiting.add(w);
    arm();
    return () => {
      waiting.delete(w);
      arm();
    };
  }, [at, drawn]);
}

/** `formatAgo` of a moment in Unix seconds, kept true as the clock moves. */
export function useAgo(seconds: number): string {
  const now = Date.now();
  useRedrawAt(agoChangesAt(seconds, now));
  return formatAgo(seconds, now);
}

/** The text of `useAgo`, drawn again alone. */
export function Ago({ seconds }: { seconds: number }): string {
  return useAgo(seconds);
}
