import { useEffect, useState, type MouseEvent } from "react";
import { HexMark } from "./HexMark";
import { cn } from "../lib/utils";

type WindowAction = "minimize" | "toggleMaximize" | "close" | "startDragging";

// Its own in-shell test: reaching the window outside the program would take the whole page down.
function inShell(): boolean {
  return typeof window !== "undefined" && window.__PELLIX__ !== undefined;
}

// One loading of the window module for every press, so that presses reach the window in the order made.
let windowModule: Promise<typeof import("../lib/bridge/window")> | undefined;

export function windowAction(action: WindowAction): void {
  if (!inShell()) return;
  windowModule ??= import("../lib/bridge/window");
  windowModule.then((w) => w[action]()).catch(() => {});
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

// Buttons that take the window away from under the pointer: the web view hears no leave for them.
const LEAVES_WINDOW: ReadonlySet<WindowAction> = new Set(["minimize", "close"]);

export function TitleBar({ hostName, vaultName, serving, busy }: TitleBarProps) {
  const breathing = serving && busy;
  // The hover look is kept here rather than left to :hover, which the web view keeps from before the
  // window was hidden until the pointer next moves over it, so the dot came back grown.
  const [hovered, setHovered] = useState<WindowAction | null>(null);
  useEffect(() => {
    const forget = () => setHovered(null);
    const onVisibility = () => {
      if (document.visibilityState === "hidden") forget();
    };
    window.addEventListener("blur", forget);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("blur", forget);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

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
      <span
        className={cn("flex text-pellixDeep opacity-55 transition-opacity duration-400", breathing && "animate-mark-breathe")}
        data-breathing={breathing ? "true" : "false"}
      >
        <HexMark size={14} />
      </span>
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
        {BUTTONS.map((b) => {
          const over = hovered === b.action;
          return (
            <button
              key={b.action}
              type="button"
              title={b.label}
              aria-label={b.label}
              data-hover={over ? "true" : "false"}
              onPointerEnter={() => setHovered(b.action)}
              onPointerMove={() => !over && setHovered(b.action)}
              onPointerLeave={() => setHovered((h) => (h === b.action ? null : h))}
              onClick={() => {
                if (LEAVES_WINDOW.has(b.action)) setHovered(null);
                windowAction(b.action);
              }}
              className="group flex h-6 w-6 items-center justify-center rounded-sm focus-visible:outline-pellixDim"
            >
              <span
                className={cn(
                  "flex h-3 w-3 items-center justify-center rounded-full text-[9px] leading-none font-semibold text-black/70 transition-transform group-focus-visible:scale-[1.17]",
                  over && "scale-[1.17]",
                )}
                style={{ backgroundColor: b.color }}
              >
                <span
                  className={cn(
                    "opacity-0 transition-opacity group-focus-visible:opacity-100",
                    over && "opacity-100",
                  )}
                  data-testid="window-symbol"
                >
                  {b.symbol}
                </span>
              </span>
            </button>
          );
        })}
      </div>
    </header>
  );
}
