import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { AnimatePresence, motion } from "motion/react";
import { EASE, cn } from "../lib/utils";

export interface PromptRequest {
  title: string;
  value: string;
  confirmLabel: string;
  onConfirm: (text: string) => void;
}


interface PromptCardProps {
  request: PromptRequest;
  onClose: () => void;
  onFocusTaken: (from: Element | null) => void;
}

function PromptCard({ request, onClose, onFocusTaken }: PromptCardProps) {
  const [text, setText] = useState(request.value);
  const field = useRef<HTMLInputElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const trimmed = text.trim();

  // Once the field is in the page with its text, so the selection covers the whole text.
  useEffect(() => {
    onFocusTaken(document.activeElement);
    field.current?.focus();
    field.current?.select();
  }, [onFocusTaken]);

  const submit = () => {
    if (trimmed === "") return;
    request.onConfirm(trimmed);
    onClose();
  };

  // Focus stays inside the card while it is open.
  const onCardKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onClose();
      return;
    }
    if (event.key !== "Tab") return;
    const focusable = Array.from(
      card.current?.querySelectorAll<HTMLElement>("input, button:not(:disabled)") ?? [],
    );
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <motion.div
      ref={card}
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      onMouseDown={(event) => event.stopPropagation()}
      onKeyDown={onCardKeyDown}
      className="w-[360px] rounded-lg border border-white/10 bg-panel2 p-4 shadow-lift"
      initial={{ opacity: 0, scale: 0.97, y: 6 }}
      animate={{ opacity: 1, scale: 1, y: 0 }}
      exit={{ opacity: 0, scale: 0.97, y: 6 }}
      transition={{ duration: 0.16, ease: EASE }}
    >
      <h2 id={titleId} className="text-[13px] font-semibold">
        {request.title}
      </h2>
      <input
        ref={field}
        // The title says what the text is for: "Rename this device", "Remove Den laptop?".
        aria-labelledby={titleId}
        value={text}
        spellCheck={false}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            submit();
          }
        }}
        className="mt-3 w-full rounded-sm border border-line bg-ink2 px-2.5 py-1.5 text-[12.5px] outline-none focus:border-pellixDim"
      />
      <div className="mt-3 flex justify-end gap-2">
        <button
          type="button"
          onClick={onClose}
          className="rounded-sm px-3 py-1.5 text-[12px] text-textDim hover:text-text"
        >
          Cancel
        </button>
        <button
          type="button"
          disabled={trimmed === ""}
          onClick={submit}
          className={cn(
            "rounded-sm bg-pellix px-3 py-1.5 text-[12px] font-semibold text-ink active:scale-[0.97]",
            trimmed === "" && "opacity-35",
          )}
        >
          {request.confirmLabel}
        </button>
      </div>
    </motion.div>
  );
}

/** The page's own modal for naming a thing or confirming an action. */
export function PromptDialog({ request, onClose }: { request: PromptRequest | null; onClose: () => void }) {
  const opener = useRef<Element | null>(null);
  const open = request !== null;

  // The card says what had the focus just before its field took it: that is where the user was, after
  // a menu that opened the dialog has handed the focus back to its button. A card that replaces
  // another while open would only name the old card's field, so the first word of an opening counts.
  const onFocusTaken = useCallback((from: Element | null) => {
    opener.current ??= from;
  }, []);

  // Back to where the user was once the dialog goes.
  useEffect(() => {
    if (!open) return;
    return () => {
      const back = opener.current;
      opener.current = null;
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, [open]);

  return (
    <AnimatePresence>
      {request && (
        <motion.div
          key="prompt-backdrop"
          className="fixed inset-0 z-[60] flex items-center justify-center bg-black/55 backdrop-blur-[2px]"
          onMouseDown={onClose}
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.12 }}
        >
          {/* propagate: the card leaves the way it came when the whole dialog closes, not only when replaced. */}
          <AnimatePresence mode="wait" propagate>
            <PromptCard
              key={`${request.title}\u0000${request.value}`}
              request={request}
              onClose={onClose}
              onFocusTaken={onFocusTaken}
            />
          </AnimatePresence>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
