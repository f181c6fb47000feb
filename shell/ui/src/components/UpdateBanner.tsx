/** The update offer at the top of the dashboard; shows only while an update is on offer. */
export function UpdateBanner() {
  return null;
}
