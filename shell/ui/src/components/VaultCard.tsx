import { motion } from "motion/react";
import { ExternalLink, Repeat, TriangleAlert } from "lucide-react";
import type { HostStatus } from "../lib/api";
import { EASE, formatBytes, usedPercent } from "../lib/utils";


export interface VaultCardProps {
  status: HostStatus;
  onChange: () => void;
  onOpen: () => void;
}

/** What the card says when some folders of the drive are not watched; null when all are. */
export function unwatchedLine(folders: number): string | null {
  if (folders <= 0) return null;
  const count = folders === 1 ? "1 folder" : `${folders.toLocaleString("en-US")} folders`;
  return `Changes in some folders (${count}) are found only by a rescan: this computer ran out of folder watches.`;
}

/** What is shared, whether it is connected, and how much room is left on it. */
export function VaultCard({ status, onChange, onOpen }: VaultCardProps) {
  const vault = status.vault;
  if (vault === null) return null;
  const used = usedPercent(vault.free, vault.total);
  const unwatched = vault.available ? unwatchedLine(vault.unwatchedFolders) : null;
  return (
    <section className="glass rounded-xl p-5" aria-label="Shared drive" data-testid="vault-card">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-center gap-2.5">
            <h1 className="min-w-0 truncate text-[18px] font-semibold tracking-[-0.02em]">{vault.name}</h1>
            {!vault.available && (
              <span className="flex shrink-0 items-center gap-1 rounded-sm bg-dangerBg px-1.5 py-0.5 font-mono text-[9.5px] tracking-[0.1em] text-danger uppercase">
                <TriangleAlert className="h-3 w-3" />
                not connected
              </span>
            )}
          </div>
          <p className="truncate font-mono text-[11px] text-textFaint" title={vault.path}>
            {vault.path}
          </p>
        </div>
        <div className="flex shrink-0 gap-1">
          <button
            type="button"
            title="Open in Files"
            aria-label="Open in Files"
            onClick={onOpen}
            className="rounded-sm p-2 text-textDim hover:bg-white/5 hover:text-text"
          >
            <ExternalLink className="h-4 w-4" />
          </button>
          <button
            type="button"
            title="Share a different drive"
            aria-label="Share a different drive"
            onClick={onChange}
            className="rounded-sm p-2 text-textDim hover:bg-white/5 hover:text-text"
          >
            <Repeat className="h-4 w-4" />
          </button>
        </div>
      </div>
      <div className="mt-4">
        {!vault.available ? (
          <div className="flex flex-col items-start gap-3 rounded-md bg-dangerBg px-3.5 py-3 text-[12.5px] text-danger">
            <p>
              This drive is not connected. Devices can still find this machine, and the drive will be shared again on
              its own as soon as it is plugged back in.
            </p>
            <button
              type="button"
              onClick={onChange}
              className="rounded-sm border border-danger/40 px-2.5 py-1 text-[12px] hover:bg-danger/10"
            >
              Choose another drive
            </button>
          </div>
        ) : vault.total > 0 ? (
          <div className="flex flex-col gap-2" data-testid="gauge">
            <div className="h-1.5 overflow-hidden rounded-full bg-ink2">
              <motion.div
                className="h-full rounded-full bg-pellixDeep"
                initial={{ width: "0%" }}
                animate={{ width: `${used}%` }}
                transition={{ duration: 0.7, ease: EASE }}
              />
            </div>
            <div className="tnum flex justify-between font-mono text-[11px] text-textDim">
              <span>{formatBytes(vault.free)} free</span>
              <span>{formatBytes(vault.total)} total</span>
            </div>
          </div>
        ) : (
          <p className="font-mono text-[11px] text-textFaint">this volume does not report its size</p>
        )}
        {unwatched !== null && (
          <p className="mt-3 text-[12px] text-textDim" data-testid="unwatched">
            {unwatched}
          </p>
        )}
      </div>
    </section>
  );
}
