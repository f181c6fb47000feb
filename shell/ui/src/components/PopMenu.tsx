import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { AnimatePresence, motion } from "motion/react";
import { cn } from "../lib/utils";

export interface MenuItem {
  label: string;
  icon: ReactNode;
  onSelect: () => void;
  danger?: boolean;
  dividerBefore?: boolean;
}

export interface PopMenuProps {
  open: boolean;
  onClose: () => void;
  items: MenuItem[];
  width: number;
  scale: number;
  duration: number;
  label: string;
}

/**
 * A small menu under its button, aligned to the button's right edge. While it is open a transparent
 * layer covers the window, so the next click outside only closes it.
 */
export function PopMenu({ open, onClose, items, width, scale, duration, label }: PopMenuProps) {
  const menu = useRef<HTMLDivElement>(null);

  // Keyboard users start on the first item and land back on the menu's button when it closes.
  useEffect(() => {
    if (!open) return;
    const opener = document.activeElement as HTMLElement | null;
    menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    return () => {
      if (opener?.isConnected) opener.focus();
    };
  }, [open]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const entries = Array.from(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? []);
    const at = entries.indexOf(document.activeElement as HTMLElement);
    if (event.key === "Escape" || event.key === "Tab") {
      event.preventDefault();
      onClose();
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      entries[(at + 1) % entries.length]?.focus();
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      entries[(at - 1 + entries.length) % entries.length]?.focus();
    }
  };

  return (
    <AnimatePresence>
      {open && (
        <>
          <div className="fixed inset-0 z-40" onClick={onClose} data-testid="menu-layer" />
          <motion.div
            ref={menu}
            role="menu"
            aria-label={label}
            onKeyDown={onKeyDown}
            className="glass-strong shadow-lift absolute top-full right-0 z-50 mt-1 origin-top-right rounded-md p-1"
            style={{ width }}
            initial={{ opacity: 0, scale, y: -4 }}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            exit={{ opacity: 0, scale, y: -4 }}
            transition={{ duration }}
          >
            {items.map((item) => (
              <div key={item.label}>
                {item.dividerBefore && <div className="my-1 h-px bg-line" />}
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    onClose();
                    item.onSelect();
                  }}
                  className={cn(
                    "flex w-full items-center gap-2.5 rounded-sm px-2.5 py-1.5 text-left text-[12.5px] -outline-offset-2",
                    item.danger
                      ? "text-danger hover:bg-dangerBg focus-visible:bg-dangerBg"
                      : "text-text hover:bg-white/5 focus-visible:bg-white/5",
                  )}
                >
                  <span className="flex h-3.5 w-3.5 shrink-0 items-center">{item.icon}</span>
                  {item.label}
                </button>
              </div>
            ))}
          </motion.div>
        </>
      )}
    </AnimatePresence>
  );
}
