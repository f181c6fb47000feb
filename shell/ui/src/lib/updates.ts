/*
 * The update offer's shared state. The checks, the download and the banner are built separately;
 * the frame only needs these entry points.
 */

let started = false;

/** Starts the automatic update checks; the page's start calls it once, later calls do nothing. */
export function startUpdateChecks(): void {
  if (started) return;
  started = true;
}
