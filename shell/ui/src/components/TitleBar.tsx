import type { MouseEvent } from "react";
import { motion } from "motion/react";
import { HexMark } from "./HexMark";
import { cn } from "../lib/utils";

type WindowAction = "minimize" | "toggleMaximize" | "close" | "startDragging";

// Its own in-shell test: reaching the window outside the program would take the whole page down.
function inShell(): boolean {
  return typeof window !== "undefined" && window.__PELLIX__ !== undefined;
}

export function windowAction(action: WindowAction): void {
  if (!inShell()) return;
  import("../lib/bridge/window").then((w) => w[action]()).catch(() => {});
}

const BUTTONS: { action: WindowAction; color: string; symbol: string; label: string }[] = [
  { action: "minimize", color: "#FFBD2E", symbol: "\u2212", label: "Minimise" },
  { action: "toggleMaximize", color: "#28C840", symbol: "\u2922", label: "Maximise" },
  { action: "close", color: "#FF5F57", symbol: "\u00D7", label: "Hide — sharing continues in the background" },
];

export function stateWord(serving: boolean, vaultName: string | undefined): string {
  if (!serving) return "not sharing";
  return vaultName ? "sharing" : "ready";
}

export interface TitleBarProps {
  hostName: string;
  vaultName?: string;
  serving: boolean;
  busy: boolean;
}

export function TitleBar({ hostName, vaultName, serving, busy }: TitleBarProps) {
  const breathing = serving && busy;

  // The web view ignores the drag-region style, so the press itself starts the move.
  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    if ((event.target as Element).closest(".no-drag")) return;
    windowAction(event.detail === 2 ? "toggleMaximize" : "startDragging");
  };

  return (
    <header
      className="drag flex h-9 shrink-0 items-center gap-2 border-b border-line pl-3.5 pr-2"
      onMouseDown={onMouseDown}
      data-testid="titlebar"
    >
      <motion.span
        className="flex text-pellixDeep"
        data-breathing={breathing ? "true" : "false"}
        initial={{ opacity: 0.55 }}
        animate={breathing ? { opacity: [0.55, 1, 0.55] } : { opacity: 0.55 }}
        transition={
          breathing ? { duration: 2.4, ease: "easeInOut", repeat: Infinity } : { duration: 0.4 }
        }
      >
        <HexMark size={14} />
      </motion.span>
      <span className="min-w-0 truncate text-[12.5px] font-medium" data-testid="titlebar-name">
        {vaultName ?? hostName}
      </span>
      <span
        className={cn(
          "shrink-0 font-mono text-[9.5px] uppercase tracking-[0.14em]",
          serving ? "text-textFaint" : "text-danger",
        )}
        data-testid="state-word"
      >
        {stateWord(serving, vaultName)}
      </span>
      <div className="no-drag ml-auto flex items-center">
        {BUTTONS.map((b) => (
          <button
            key={b.action}
            type="button"
            title={b.label}
            aria-label={b.label}
            onClick={() => windowAction(b.action)}
            className="group flex h-6 w-6 items-center justify-center rounded-sm focus-visible:outline-lineBright"
          >
            <span
              className="flex h-3 w-3 items-center justify-center rounded-full text-[9px] leading-none font-semibold text-black/70 transition-transform group-hover:scale-[1.17] group-focus-visible:scale-[1.17]"
              style={{ backgroundColor: b.color }}
            >
              <span className="opacity-0 transition-opacity group-hover:opacity-100 group-focus-visible:opacity-100">
                {b.symbol}
              </span>
            </span>
          </button>
        ))}
      </div>
    </header>
  );
}
