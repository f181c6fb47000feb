// The bare frame used until the dashboard page is built: it shows the host's status.
const bridge = window.__PELLIX__;
const state = document.getElementById("state");
const out = document.getElementById("status");
async function poll() {
  try {
    const status = await bridge.invoke("status", {});
    state.textContent = status.serving ? "Sharing" : status.problem || "Not sharing";
    out.textContent = JSON.stringify(status, null, 2);
  } catch (e) {
    state.textContent = typeof e === "object" && e && e.message ? e.message : String(e);
  }
  setTimeout(poll, 2000);
}
if (bridge) poll();
