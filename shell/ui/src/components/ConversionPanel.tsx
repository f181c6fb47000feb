import { motion } from "motion/react";
import { Cpu, Loader2, RefreshCw, Smartphone } from "lucide-react";
import type { ConversionStatus } from "../lib/api";
import { useRedrawAt } from "../lib/clock";
import { cn } from "../lib/utils";

/** The limits a user can pick by hand. */
export const BY_HAND = [1, 2, 3, 4, 5, 6];

export function limitWord(limit: number): string {
  return limit === 1 ? "device at once" : "devices at once";
}

export function measuredLine(c: ConversionStatus): string {
  if (c.measuring) return "Measuring now: converting a 4K sample, one at a time, then more.";
  if (c.measured) {
    // The shortest decimal that reads back as the same number: 3.4 as 3.4, 3.0 as 3.
    const speed = c.measured.speed === null ? "—" : String(c.measured.speed);
    return `Measured: ${c.measured.atOnce} at once, one at ${speed}× real time, on ${c.measured.by}.`;
  }
  return "Not measured yet.";
}

export function choiceSentence(c: ConversionStatus): string {
  if (c.byHand === null) return "As many as this computer was measured to keep up with.";
  if (c.measured && c.byHand > c.measured.atOnce) {
    return "More than it was measured to keep up with: pictures may stutter when that many watch at once.";
  }
  return "Chosen by hand. Fewer leaves this computer freer for other things.";
}

export function runningFor(since: number, nowSeconds: number): string {
  const m = Math.max(0, Math.floor((nowSeconds - since) / 60));
  if (m < 1) return "just now";
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

/** When `runningFor(since)` next reads otherwise (Date.now's milliseconds): at its next whole minute. */
export function runningForChangesAt(since: number, nowSeconds: number): number {
  return (since + (Math.max(0, Math.floor((nowSeconds - since) / 60)) + 1) * 60) * 1000;
}

function RunningFor({ since }: { since: number }) {
  const now = Math.floor(Date.now() / 1000);
  useRedrawAt(runningForChangesAt(since, now));
  return runningFor(since, now);
}

export function fileName(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? path : path.slice(cut + 1);
}

/**
 * A key per running conversion that stays with it while others come and go: its device, file and
 * start, and which of several alike it is.
 */
export function conversionKeys(active: ConversionStatus["active"]): string[] {
  const seen = new Map<string, number>();
  return active.map((a) => {
    const base = `${a.device}\u0000${a.file}\u0000${a.since}`;
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return `${base}\u0000${n}`;
  });
}

function Choice({ current, onClick, children }: { current: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-pressed={current}
      onClick={onClick}
      className={cn(
        "rounded-sm border px-2.5 py-1 font-mono text-[11px]",
        current ? "border-lineBright bg-white/10 text-text" : "border-line text-textDim hover:text-text",
      )}
    >
      {children}
    </button>
  );
}

export interface ConversionPanelProps {
  conversion: ConversionStatus;
  onAtOnce: (atOnce: number | null) => void;
  onMeasure: () => void;
}

export function ConversionPanel({ conversion: c, onAtOnce, onMeasure }: ConversionPanelProps) {
  const keys = conversionKeys(c.active);
  return (
    <div className="mt-3 divide-y divide-line rounded-md border border-line" data-testid="conversion-panel">
      <div className="flex items-center gap-3 p-3">
        <span className="flex h-11 w-11 shrink-0 items-center justify-center rounded-md bg-white/[0.05] text-textDim">
          {c.measuring ? <Loader2 className="h-5 w-5 animate-spin" /> : <Cpu className="h-5 w-5" />}
        </span>
        <div className="min-w-0 flex-1">
          <div className="flex items-baseline gap-1.5">
            <span className="tnum text-[20px] font-semibold" data-testid="limit">
              {c.limit}
            </span>
            <span className="text-[12px] text-textDim">{limitWord(c.limit)}</span>
          </div>
          <p className="truncate text-[11.5px] text-textFaint">{measuredLine(c)}</p>
        </div>
        <button
          type="button"
          disabled={c.measuring}
          onClick={onMeasure}
          className={cn(
            "flex shrink-0 items-center gap-1.5 rounded-sm border border-line px-2.5 py-1 text-[11.5px] text-textDim hover:text-text",
            c.measuring && "opacity-50",
          )}
        >
          <RefreshCw className={cn("h-3 w-3", c.measuring && "animate-spin")} />
          {c.measuring ? "Measuring…" : "Measure again"}
        </button>
      </div>
      <div className="flex flex-col gap-2 p-3">
        <span className="font-mono text-[9.5px] tracking-[0.1em] text-textFaint uppercase">At once</span>
        <div className="flex flex-wrap gap-1.5" role="group" aria-label="At once">
          <Choice current={c.byHand === null} onClick={() => onAtOnce(null)}>
            {c.measured ? `Measured (${c.measured.atOnce})` : "Measured"}
          </Choice>
          {BY_HAND.map((n) => (
            <Choice key={n} current={c.byHand === n} onClick={() => onAtOnce(n)}>
              {String(n)}
            </Choice>
          ))}
        </div>
        <p className="text-[11.5px] text-textFaint">{choiceSentence(c)}</p>
      </div>
      <div className="flex flex-col gap-1.5 p-3">
        <span className="font-mono text-[9.5px] tracking-[0.1em] text-textFaint uppercase">Converting now</span>
        {c.active.length === 0 ? (
          <p className="text-[12px] text-textFaint">Nothing at the moment.</p>
        ) : (
          c.active.map((a, i) => (
            <motion.div
              key={keys[i]}
              className="flex items-center gap-2 text-[12px]"
              data-testid="conversion-row"
              initial={{ opacity: 0, y: 3 }}
              animate={{ opacity: 1, y: 0 }}
            >
              <Smartphone className="h-3.5 w-3.5 shrink-0 text-textDim" />
              <span className="shrink-0 text-text">{a.device || "A device"}</span>
              <span className="min-w-0 flex-1 truncate text-textDim">{fileName(a.file)}</span>
              <span className="tnum shrink-0 font-mono text-[10.5px] text-textFaint">
                <RunningFor since={a.since} />
              </span>
            </motion.div>
          ))
        )}
      </div>
    </div>
  );
}
