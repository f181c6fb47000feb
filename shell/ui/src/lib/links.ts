// Web addresses open in the system's browser; outside the program, in a new tab.
import { inShell } from "./api";

// One load of the opener for every link, so links clicked while it loads open in the order clicked.
let opener: Promise<typeof import("./bridge/opener")> | null = null;

export function openLink(url: string): void {
  if (!inShell()) {
    window.open(url, "_blank", "noopener");
    return;
  }
  opener ??= import("./bridge/opener");
  void opener.then(({ openUrl }) => openUrl(url)).catch(() => {});
}
