import { useEffect, useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { ArrowLeft, FolderOpen, HardDrive, Network, RefreshCw, Usb } from "lucide-react";
import { api, pickFolder, type DriveView } from "../lib/api";
import { errorText } from "../lib/usePoll";
import { EASE, NAME_LIMIT, cn, formatBytes, lastComponent, usedPercent } from "../lib/utils";
import { HexMark } from "./HexMark";


export function folderCard(path: string): DriveView {
  return { path, name: path, label: lastComponent(path), kind: "other", free: 0, total: 0, ready: true };
}

/** The folder card joins the list unless that very path is listed already. */
export function withFolder(drives: DriveView[] | null, path: string): DriveView[] {
  if (drives === null) return [folderCard(path)];
  return drives.some((d) => d.path === path) ? drives : [...drives, folderCard(path)];
}

/** What the share button says and sends when the field is left empty. */
export function shareName(typed: string, chosen: DriveView | undefined, selected: string): string {
  const trimmed = typed.trim();
  if (trimmed !== "") return trimmed;
  return chosen?.name ?? selected;
}

function DriveIcon({ kind }: { kind: string }) {
  const cls = "h-4 w-4";
  if (kind === "removable") return <Usb className={cls} />;
  if (kind === "network") return <Network className={cls} />;
  if (kind === "other") return <FolderOpen className={cls} />;
  return <HardDrive className={cls} />;
}

export function DriveCard({
  drive,
  selected,
  onSelect,
}: {
  drive: DriveView;
  selected: boolean;
  onSelect: () => void;
}) {
  const used = usedPercent(drive.free, drive.total);
  return (
    <button
      type="button"
      disabled={!drive.ready}
      aria-pressed={selected}
      onClick={onSelect}
      data-testid="drive-card"
      className={cn(
        "flex min-w-0 flex-col gap-2 rounded-md px-3.5 py-3 text-left transition-colors",
        selected ? "pellix-edge" : "border border-line bg-panel hover:border-lineBright",
        !drive.ready && "cursor-not-allowed opacity-45 hover:border-line",
      )}
    >
      <span className="flex min-w-0 items-center gap-2.5">
        <span className={selected ? "text-text" : "text-textDim"}>
          <DriveIcon kind={drive.kind} />
        </span>
        <span className="min-w-0 truncate text-[13px] font-medium">{drive.name}</span>
      </span>
      {!drive.ready ? (
        <span className="font-mono text-[10.5px] text-textFaint">nothing in this slot</span>
      ) : drive.total > 0 ? (
        <span className="flex flex-col gap-1.5" data-testid="drive-size">
          <span className="h-[3px] overflow-hidden rounded-full bg-ink2">
            <span
              className="block h-full rounded-full bg-pellixDim transition-[width] duration-500"
              style={{ width: `${used}%` }}
            />
          </span>
          <span className="tnum font-mono text-[10.5px] text-textFaint">
            {formatBytes(drive.free)} free of {formatBytes(drive.total)}
          </span>
        </span>
      ) : null}
    </button>
  );
}

export interface SetupProps {
  hostName: string;
  onChosen: (path: string, name: string) => Promise<void>;
  /** Shown over a drive that is shared already: its name, and the way back to it. */
  keep?: { name: string; onKeep: () => void };
}

/** The first screen: choosing a drive is the entire setup. */
export function Setup({ hostName, onChosen, keep }: SetupProps) {
  const [drives, setDrives] = useState<DriveView[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const list = () => {
    api.listDrives().then(setDrives, () => {});
  };
  useEffect(list, []);

  const chosen = drives?.find((d) => d.path === selected);

  const select = (drive: DriveView) => {
    setSelected(drive.path);
    setName((drive.label || drive.name).slice(0, NAME_LIMIT));
  };

  const pick = async () => {
    let path: string | null;
    try {
      path = await pickFolder();
    } catch {
      return;
    }
    if (path === null) return;
    setSelected(path);
    setName(lastComponent(path).slice(0, NAME_LIMIT));
    setDrives((current) => withFolder(current, path));
  };

  const share = async () => {
    if (selected === null || busy) return;
    setBusy(true);
    setError(null);
    try {
      await onChosen(selected, shareName(name, chosen, selected));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const canShare = !busy && chosen !== undefined && chosen.ready;

  // Escape goes back as the button does, but not from under a choice being sent.
  const onKeep = keep?.onKeep;
  useEffect(() => {
    if (onKeep === undefined || busy) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      onKeep();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [onKeep, busy]);

  return (
    <div className="mx-auto flex max-w-[620px] flex-col gap-6 px-5 pt-10 pb-12" data-testid="setup">
      <header className="flex flex-col gap-3">
        <span className="flex items-center justify-between">
          <span className="text-pellixDeep">
            <HexMark size={26} />
          </span>
          {keep !== undefined && (
            <button
              type="button"
              disabled={busy}
              onClick={keep.onKeep}
              className={cn(
                "flex min-w-0 items-center gap-1.5 rounded-sm px-2 py-1 text-[12px] text-textDim",
                busy ? "cursor-not-allowed opacity-45" : "hover:text-text",
              )}
              data-testid="keep-sharing"
            >
              <ArrowLeft className="h-3.5 w-3.5 shrink-0" />
              <span className="truncate">Keep sharing {keep.name}</span>
            </button>
          )}
        </span>
        <h1 className="text-[22px] font-semibold tracking-[-0.02em]">Choose a drive to share</h1>
        <p className="text-[13px] text-textDim">
          Your other devices will find <span className="font-mono text-text">{hostName}</span> on this network by
          themselves. There is nothing else to set up — no addresses, no accounts.
        </p>
      </header>

      <div className="flex flex-col gap-3">
        <div className="flex items-center justify-between">
          <span className="font-mono text-[10px] tracking-[0.16em] text-textFaint uppercase">Drives on this machine</span>
          <button
            type="button"
            onClick={list}
            className="flex items-center gap-1.5 rounded-sm px-2 py-1 text-[11.5px] text-textDim hover:text-text"
          >
            <RefreshCw className="h-3 w-3" />
            Rescan
          </button>
        </div>
        <div className="grid grid-cols-1 gap-2.5 sm:grid-cols-2" data-testid="drive-grid">
          {drives === null
            ? [0, 1, 2, 3].map((i) => (
                <div key={i} className="h-[72px] animate-pulse rounded-md border border-line bg-panel" />
              ))
            : drives.map((drive) => (
                <DriveCard
                  key={drive.path}
                  drive={drive}
                  selected={drive.path === selected}
                  onSelect={() => drive.ready && select(drive)}
                />
              ))}
        </div>
        <button
          type="button"
          onClick={pick}
          className="flex w-full items-center justify-center gap-2 rounded-md border border-dashed border-lineBright px-3 py-3 text-[12.5px] text-textDim hover:text-text"
        >
          <FolderOpen className="h-4 w-4" />
          Or pick a single folder instead
        </button>
      </div>

      <AnimatePresence initial={false}>
        {chosen !== undefined && (
          <motion.div
            key="name-panel"
            className="overflow-hidden"
            initial={{ height: 0, opacity: 0 }}
            animate={{ height: "auto", opacity: 1 }}
            exit={{ height: 0, opacity: 0 }}
            transition={{ duration: 0.22, ease: EASE }}
          >
            <div className="glass flex flex-col gap-3 rounded-lg p-4">
              <label className="flex flex-col gap-2">
                <span className="font-mono text-[10px] tracking-[0.16em] text-textFaint uppercase">
                  What your devices will call it
                </span>
                <input
                  value={name}
                  maxLength={NAME_LIMIT}
                  spellCheck={false}
                  onChange={(event) => setName(event.target.value.slice(0, NAME_LIMIT))}
                  onKeyDown={(event) => {
                    if (event.key === "Enter" && canShare) share();
                  }}
                  className="rounded-sm border border-line bg-ink2 px-3 py-2 text-[13px] outline-none focus:border-pellixDim"
                  data-testid="share-name"
                />
                <span className="text-[11.5px] text-textFaint">Shown on every paired device instead of the drive's name.</span>
              </label>
              {error !== null && (
                <div className="rounded-sm bg-dangerBg px-3 py-2 text-[12px] text-danger" role="alert">
                  {error}
                </div>
              )}
              <button
                type="button"
                disabled={!canShare}
                onClick={share}
                className={cn(
                  "w-full rounded-md px-3 py-2.5 text-[13px] font-semibold",
                  canShare ? "bg-pellix text-ink" : "cursor-not-allowed bg-panel2 text-textFaint",
                )}
                data-testid="share-button"
              >
                {busy ? "Starting…" : `Share ${shareName(name, chosen, selected ?? "")}`}
              </button>
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}
