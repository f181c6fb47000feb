import { useEffect, useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Check, CircleArrowUp, CodeXml, ExternalLink, TriangleAlert, type LucideIcon } from "lucide-react";
import { api, type Release } from "../lib/api";
import { openLink } from "../lib/links";
import { cn } from "../lib/utils";
import {
  checkForUpdate,
  offered,
  parseNotes,
  percentOf,
  useUpdate,
  type Block,
  type Span,
  type UpdateState,
} from "../lib/updates";
import { ProgressBar, UpdateButton, offerDetail } from "./UpdateBanner";

// Each must also be within the opener's address scope, or its button does nothing.
export const WEBSITE = "https://pellix.app";
export const REPO = "https://github.com/pellix/pellix-host";
export const ISSUES = "https://github.com/pellix/pellix-host/issues/new";

export const LINKS: { label: string; url: string; icon: LucideIcon }[] = [
  { label: "Website", url: WEBSITE, icon: ExternalLink },
  { label: "Source code", url: REPO, icon: CodeXml },
  { label: "Report a problem", url: ISSUES, icon: TriangleAlert },
];

export const LEGAL = "© 2026 the Pellix Host authors. Free software, given without any warranty.";

export function platformLine(agent: string = typeof navigator === "undefined" ? "" : navigator.userAgent): string {
  const bits = /x86_64|x64|Win64|amd64/i.test(agent) ? ", 64-bit" : "";
  if (/Windows/i.test(agent)) return `Windows${bits}`;
  if (/Linux/i.test(agent)) return `Linux${bits}`;
  return "Desktop";
}

function Spans({ spans }: { spans: Span[] }) {
  return (
    <>
      {spans.map((span, i) => (
        <span
          key={i}
          className={cn(
            span.bold && "font-semibold text-text",
            span.code && "rounded-[4px] bg-white/[0.07] px-1 font-mono text-[10.5px]",
          )}
        >
          {span.text}
        </span>
      ))}
    </>
  );
}

export function Notes({ blocks }: { blocks: Block[] }) {
  return (
    <div className="max-h-[180px] overflow-y-auto text-[11.5px] text-textDim" data-testid="release-notes">
      {blocks.map((block, i) => {
        if (block.kind === "heading") {
          return (
            <div
              key={i}
              className={cn("text-[10px] font-semibold tracking-[0.12em] text-textFaint uppercase", i > 0 && "mt-1.5")}
            >
              <Spans spans={block.spans} />
            </div>
          );
        }
        if (block.kind === "bullet") {
          return (
            <div key={i} className="flex gap-1.5">
              <span className="text-textFaint" aria-hidden>
                ·
              </span>
              <span className="min-w-0">
                <Spans spans={block.spans} />
              </span>
            </div>
          );
        }
        return (
          <p key={i} className="break-words">
            <Spans spans={block.spans} />
          </p>
        );
      })}
    </div>
  );
}

function Offer({ s }: { s: UpdateState & { release: Release } }) {
  const blocks = s.release.notes ? parseNotes(s.release.notes) : [];
  return (
    <div className="rounded-md border border-pellix/25 bg-pellix/[0.06] p-3" data-testid="about-offer">
      <div className="flex items-center gap-3">
        <CircleArrowUp className="h-5 w-5 shrink-0 text-pellix" aria-hidden />
        <div className="min-w-0 flex-1">
          <div className="text-[12.5px] font-semibold">Version {s.release.version} is available</div>
          <div className="text-[11.5px] text-textDim">{offerDetail(s.release)}</div>
        </div>
        <UpdateButton s={s} />
      </div>
      {s.kind === "downloading" && <ProgressBar percent={percentOf(s)} className="mt-2.5 rounded-full" />}
      {s.release.notes !== "" && (
        <div className="mt-3 border-t border-line pt-2.5">
          <Notes blocks={blocks} />
        </div>
      )}
    </div>
  );
}

function StateBlock({ s }: { s: UpdateState }) {
  if (s.kind === "current") {
    return (
      <div className="flex items-center gap-1.5 text-[12px] text-textFaint" data-testid="about-current">
        <Check className="h-3.5 w-3.5" aria-hidden />
        You’re on the latest version.
      </div>
    );
  }
  if (s.kind === "failed") {
    return (
      <div className="flex items-start gap-1.5 text-[12px] text-danger" role="alert" data-testid="about-failed">
        <TriangleAlert className="mt-0.5 h-3.5 w-3.5 shrink-0" aria-hidden />
        <span>{s.why}</span>
      </div>
    );
  }
  if (offered(s)) return <Offer s={s} />;
  return null;
}

/** Closes the settings: product, version, the update check by hand and the links out. */
export function About({ product }: { product: string }) {
  const [version, setVersion] = useState("");
  const s = useUpdate();
  useEffect(() => {
    let live = true;
    api.appVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const checking = s.kind === "checking";
  const locked = checking || s.kind === "downloading";
  const shows = s.kind !== "idle" && s.kind !== "checking";
  return (
    <div data-testid="about">
      <div className="flex items-start justify-between gap-3">
        <div>
          <div className="text-[13px] font-semibold">{product}</div>
          <div className="font-mono text-[11px] text-textDim" data-testid="about-version">
            {version ? `v${version}` : "—"}
          </div>
        </div>
        <button
          type="button"
          disabled={locked}
          onClick={() => void checkForUpdate(false)}
          className={cn(
            "shrink-0 rounded-sm border border-line px-2.5 py-1 text-[12px] text-textDim",
            locked ? "opacity-40" : "hover:text-text",
          )}
        >
          {checking ? "Checking…" : "Check for updates"}
        </button>
      </div>
      <AnimatePresence mode="wait" initial={false}>
        {shows && (
          <motion.div
            key={s.kind}
            className="mt-3"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            exit={{ opacity: 0 }}
            transition={{ duration: 0.14 }}
          >
            <StateBlock s={s} />
          </motion.div>
        )}
      </AnimatePresence>
      <div className="mt-3 flex flex-wrap gap-1.5 border-t border-line pt-3">
        {LINKS.map(({ label, url, icon: Icon }) => (
          <button
            key={label}
            type="button"
            onClick={() => openLink(url)}
            className="flex items-center gap-1.5 rounded-sm border border-line px-2.5 py-1 text-[11.5px] text-textDim hover:text-text"
          >
            <Icon className="h-3.5 w-3.5" aria-hidden />
            {label}
          </button>
        ))}
      </div>
      <div className="mt-3 font-mono text-[10px] text-textFaint">
        <div data-testid="about-platform">{platformLine()}</div>
        <div>{LEGAL}</div>
      </div>
    </div>
  );
}
