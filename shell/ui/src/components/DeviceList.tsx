import { useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { ArrowDown, ArrowUp, Laptop, MoreHorizontal, Pencil, ShieldOff, Trash2 } from "lucide-react";
import type { DeviceView } from "../lib/api";
import { Ago } from "../lib/clock";
import { cn, formatBytes, formatRate } from "../lib/utils";
import { PopMenu } from "./PopMenu";

const ROW_SECONDS = 0.2;

export const isMoving = (d: DeviceView) => d.sendRate > 0 || d.receiveRate > 0;

export interface DeviceActions {
  onRevoke: (device: DeviceView) => void;
  onRename: (device: DeviceView) => void;
  onToggleWritable: (device: DeviceView) => void;
}

function Rate({ up, value }: { up: boolean; value: number }) {
  const idle = !Number.isFinite(value) || value < 1;
  const Arrow = up ? ArrowUp : ArrowDown;
  return (
    <span className={cn("flex items-center justify-end gap-1", idle ? "text-textFaint opacity-40" : "text-textDim")}>
      <Arrow className="h-3 w-3" />
      {formatRate(value)}
    </span>
  );
}

function DeviceRow({ device, actions }: { device: DeviceView; actions: DeviceActions }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const moving = isMoving(device);
  return (
    <div
      className={cn(
        "group flex items-center gap-3 rounded-md border border-line px-3.5 py-2.5",
        device.online ? "bg-panel2" : "bg-panel/50",
      )}
      data-testid="device-row"
    >
      <Laptop className={cn("h-4 w-4 shrink-0", device.online ? "text-text" : "text-textFaint")} />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className={cn("min-w-0 truncate text-[13px] font-medium", device.online ? "text-text" : "text-textDim")}>
            {device.name}
          </span>
          {device.online ? (
            <span className="flex shrink-0 items-center gap-1.5 font-mono text-[9.5px] tracking-[0.1em] text-textDim uppercase">
              <span
                className={cn("h-1.5 w-1.5 rounded-full bg-pellix", moving && "animate-breathe")}
                data-testid="online-dot"
              />
              connected
            </span>
          ) : (
            <span className="shrink-0 font-mono text-[9.5px] tracking-[0.1em] text-textFaint uppercase">
              <Ago seconds={device.lastSeen} />
            </span>
          )}
          {!device.writable && (
            <span
              className="shrink-0 rounded-sm border border-line px-1.5 font-mono text-[9px] tracking-[0.1em] text-textDim uppercase"
              title="This device can read but not change anything"
            >
              read only
            </span>
          )}
        </div>
        <div className="tnum flex gap-3 font-mono text-[10.5px] text-textFaint">
          <span title="Sent to this device">↑ {formatBytes(device.sent)}</span>
          <span title="Received from this device">↓ {formatBytes(device.received)}</span>
        </div>
      </div>
      <div className="tnum hidden w-[104px] shrink-0 flex-col font-mono text-[11px] sm:flex" data-testid="rates">
        <Rate up value={device.sendRate} />
        <Rate up={false} value={device.receiveRate} />
      </div>
      <div className="relative shrink-0">
        <button
          type="button"
          aria-label={`Options for ${device.name}`}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((open) => !open)}
          className={cn(
            "rounded-sm p-1.5 text-textDim opacity-0 group-hover:opacity-100 hover:bg-white/5 hover:text-text focus:opacity-100",
            menuOpen && "opacity-100",
          )}
        >
          <MoreHorizontal className="h-4 w-4" />
        </button>
        <PopMenu
          open={menuOpen}
          onClose={() => setMenuOpen(false)}
          width={188}
          scale={0.96}
          duration={0.12}
          label={`Options for ${device.name}`}
          items={[
            { label: "Rename", icon: <Pencil className="h-3.5 w-3.5" />, onSelect: () => actions.onRename(device) },
            {
              label: device.writable ? "Make read only" : "Allow changes",
              icon: <ShieldOff className="h-3.5 w-3.5" />,
              onSelect: () => actions.onToggleWritable(device),
            },
            {
              label: "Remove this device",
              icon: <Trash2 className="h-3.5 w-3.5" />,
              onSelect: () => actions.onRevoke(device),
              danger: true,
              dividerBefore: true,
            },
          ]}
        />
      </div>
    </div>
  );
}

/** The paired devices and what each is doing at this moment. */
export function DeviceList({ devices, ...actions }: { devices: DeviceView[] } & DeviceActions) {
  // One presence for the rows and the empty box alike, so the first row to come and the last to go
  // animate like any other; the box waits for a leaving row to be gone and gives way at once.
  return (
    <div className="flex flex-col">
      <AnimatePresence initial={false}>
        {devices.length === 0 && (
          <motion.div
            key="no-devices"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1, transition: { duration: ROW_SECONDS, delay: ROW_SECONDS } }}
            exit={{ opacity: 0, transition: { duration: 0 } }}
          >
            <div className="rounded-md border border-dashed border-line px-4 py-6 text-center" data-testid="no-devices">
              <p className="text-[13px] text-textDim">No devices yet.</p>
              <p className="mt-1 text-[12px] text-textFaint">
                Open Pellix on another machine on this network. It will list this drive by name — there is no address to
                type.
              </p>
            </div>
          </motion.div>
        )}
        {devices.map((device) => (
          <motion.div
            key={device.id}
            initial={{ opacity: 0 }}
            animate={{ opacity: 1, height: "auto", marginBottom: 8 }}
            exit={{ opacity: 0, height: 0, marginBottom: 0 }}
            transition={{ duration: ROW_SECONDS }}
          >
            <DeviceRow device={device} actions={actions} />
          </motion.div>
        ))}
      </AnimatePresence>
    </div>
  );
}
