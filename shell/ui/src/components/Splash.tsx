import { HexMark } from "./HexMark";

export const STUCK =
  "This is taking longer than it should. The drive may be slow to wake, or something is stuck — the log will say which.";

/** Shown until the host first answers: a bare black window reads as a crash. */
export function Splash({ error, slow, onOpenLog }: { error: string | null; slow: boolean; onOpenLog: () => void }) {
  const line = error ?? (slow ? STUCK : "Starting up…");
  return (
    <main className="flex h-full flex-col items-center justify-center gap-4 px-6" data-testid="splash">
      <div className="backdrop" />
      <span className="flex animate-splash-breathe text-pellixDeep">
        <HexMark size={30} />
      </span>
      <p className="max-w-[320px] text-center text-[12px] text-textFaint" data-testid="splash-line">
        {line}
      </p>
      {slow && (
        <button
          type="button"
          onClick={onOpenLog}
          className="text-[11px] text-textDim underline underline-offset-2 hover:text-text"
        >
          open the log folder
        </button>
      )}
    </main>
  );
}
