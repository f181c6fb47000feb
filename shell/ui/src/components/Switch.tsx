import { motion } from "motion/react";
import { cn } from "../lib/utils";

export interface SwitchProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
}

/** The on/off control; the knob moves on a spring so a quick second click keeps its momentum. */
export function Switch({ checked, onChange, label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={(event) => {
        event.stopPropagation();
        onChange(!checked);
      }}
      className={cn(
        "relative h-[22px] w-[38px] shrink-0 rounded-full border transition-colors",
        checked ? "border-lineBright bg-pellix/90" : "border-line bg-panel2",
      )}
    >
      <motion.span
        className={cn("absolute top-[2px] left-0 h-4 w-4 rounded-full", checked ? "bg-ink" : "bg-textDim")}
        initial={false}
        animate={{ x: checked ? 19 : 2 }}
        transition={{ type: "spring", stiffness: 520, damping: 34 }}
      />
    </button>
  );
}
