import { AnimatePresence, motion } from "motion/react";
import { CircleArrowUp, ExternalLink, Loader2 } from "lucide-react";
import type { Release } from "../lib/api";
import { cn, formatBytes } from "../lib/utils";
import { openLink } from "../lib/links";
import { downloadUpdate, installUpdate, installable, offered, percentOf, useUpdate, type UpdateState } from "../lib/updates";

export const PAGE_ONLY = "On this system the update comes from its release page.";

/** What an offer says under its title: the installer's size, or where the update comes from. */
export function offerDetail(release: Release): string {
  return installable(release) ? formatBytes(release.installerBytes) : PAGE_ONLY;
}

export function bannerTitle(s: UpdateState & { release: Release }): string {
  return s.kind === "ready"
    ? `Pellix Host ${s.release.version} is ready to install`
    : `Pellix Host ${s.release.version} is available`;
}

export function bannerSize(s: UpdateState & { release: Release }): string {
  const size = offerDetail(s.release);
  return s.kind === "ready" ? `${size} · closes, updates and opens again by itself` : size;
}

function showNotes(): void {
  document.getElementById("host-about")?.scrollIntoView({ behavior: "smooth", block: "center" });
}

/** The update offer at the top of the dashboard; shows only while an update is on offer. */
export function UpdateBanner() {
  const s = useUpdate();
  return (
    <AnimatePresence initial={false}>
      {offered(s) && (
        <motion.div
          key="update-banner"
          role="status"
          data-testid="update-banner"
          initial={{ opacity: 0, y: -6 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.22 }}
          className="overflow-hidden rounded-md border border-pellix/25 bg-pellix/[0.06]"
        >
          <div className="flex items-center gap-3 px-3.5 py-3">
            <CircleArrowUp className="h-5 w-5 shrink-0 text-pellix" aria-hidden />
            <div className="min-w-0 flex-1">
              <div className="truncate text-[13px] font-semibold" data-testid="update-title">
                {bannerTitle(s)}
              </div>
              <div className="truncate text-[11.5px] text-textDim" data-testid="update-size">
                {bannerSize(s)}
              </div>
            </div>
            <button
              type="button"
              onClick={showNotes}
              className="shrink-0 px-1.5 text-[12px] text-textDim hover:text-text"
            >
              What’s new
            </button>
            <UpdateButton s={s} />
          </div>
          {s.kind === "downloading" && <ProgressBar percent={percentOf(s)} />}
        </motion.div>
      )}
    </AnimatePresence>
  );
}

/** Download, its progress, Install and restart, or the release page: the one button of an offer. */
export function UpdateButton({ s }: { s: UpdateState & { release: Release } }) {
  if (!installable(s.release)) {
    if (s.release.pageUrl === "") return null;
    return (
      <button
        type="button"
        onClick={() => openLink(s.release.pageUrl)}
        className="flex shrink-0 items-center gap-1.5 rounded-sm bg-pellix px-3 py-1.5 text-[12px] font-semibold text-ink hover:bg-pellixDeep"
      >
        <ExternalLink className="h-3.5 w-3.5" aria-hidden />
        Release page
      </button>
    );
  }
  if (s.kind === "ready") {
    return (
      <button
        type="button"
        onClick={() => void installUpdate()}
        className="shrink-0 rounded-sm bg-pellix px-3 py-1.5 text-[12px] font-semibold text-ink hover:bg-pellixDeep"
      >
        Install and restart
      </button>
    );
  }
  const downloading = s.kind === "downloading";
  return (
    <button
      type="button"
      disabled={downloading}
      onClick={() => void downloadUpdate()}
      className={cn(
        "flex shrink-0 items-center gap-1.5 rounded-sm bg-pellix px-3 py-1.5 text-[12px] font-semibold text-ink",
        downloading ? "opacity-60" : "hover:bg-pellixDeep",
      )}
    >
      {downloading ? (
        <>
          <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden />
          <span className="tnum">{percentOf(s)}%</span>
        </>
      ) : (
        "Download"
      )}
    </button>
  );
}

export function ProgressBar({ percent, className }: { percent: number; className?: string }) {
  return (
    <div className={cn("h-1 bg-white/10", className)} data-testid="update-progress">
      <div
        className="h-full bg-pellix transition-[width] duration-200 ease-out"
        style={{ width: `${percent}%` }}
        data-testid="update-progress-fill"
      />
    </div>
  );
}
