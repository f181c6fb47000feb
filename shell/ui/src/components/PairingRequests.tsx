import { AnimatePresence, motion } from "motion/react";
import { Laptop, X } from "lucide-react";
import type { PairingView } from "../lib/api";
import { EASE, formatCountdown, groupPin } from "../lib/utils";


export function pairingLine(pin: string | null): string {
  return pin !== null ? "wants to connect. Type this on that device:" : "wants to connect, and no PIN is being asked for.";
}

/** Devices asking to be let in, with the PIN to type on them; the countdown follows the host's. */
export function PairingRequests({ requests, onDeny }: { requests: PairingView[]; onDeny: (id: string) => void }) {
  return (
    <div className="flex flex-col" data-testid="pairing-requests">
      <AnimatePresence initial={false}>
        {requests.map((r) => (
          <motion.div
            key={r.id}
            className="overflow-hidden"
            initial={{ opacity: 0, y: -8, height: 0 }}
            animate={{ opacity: 1, y: 0, height: "auto" }}
            exit={{ opacity: 0, y: -8, height: 0 }}
            transition={{ duration: 0.24, ease: EASE }}
          >
            <div className="mb-3 flex items-center gap-3.5 rounded-lg border border-lineBright bg-panel2 px-4 py-3.5" data-testid="pairing-card">
              <Laptop className="h-5 w-5 shrink-0 text-textDim" />
              <div className="min-w-0 flex-1">
                <div className="truncate text-[13.5px] font-semibold">{r.deviceName}</div>
                <div className="text-[12px] text-textDim">{pairingLine(r.pin)}</div>
              </div>
              {r.pin !== null && (
                <div className="flex shrink-0 flex-col items-end">
                  <span className="tnum font-mono text-[24px] leading-tight font-semibold" data-testid="pin">
                    {groupPin(r.pin)}
                  </span>
                  <span className="tnum font-mono text-[10.5px] text-textFaint">
                    expires in {formatCountdown(r.secondsLeft)}
                  </span>
                </div>
              )}
              <button
                type="button"
                title="Refuse this device"
                aria-label={`Refuse ${r.deviceName}`}
                onClick={() => onDeny(r.id)}
                className="shrink-0 rounded-sm p-2 text-textDim hover:bg-dangerBg hover:text-danger focus-visible:bg-dangerBg focus-visible:text-danger"
              >
                <X className="h-4 w-4" />
              </button>
            </div>
          </motion.div>
        ))}
      </AnimatePresence>
    </div>
  );
}
