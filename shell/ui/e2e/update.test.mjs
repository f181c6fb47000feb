// The update offer in the banner and the About section, in the preview and with a stand-in bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeBridge, servedPage, shot, text } from "./harness.mjs";
import { hostStatus } from "./fixtures.mjs";

const site = servedPage();
const open = site.open;

const release = {
  version: "1.5.0",
  notes: "## Fixed\n\n- **Saving `host.json`** no longer loses a device.\n\nPlain words.",
  pageUrl: "https://example.com/r/1.5.0",
  installerName: "Pellix-Host_1.5.0_x64-setup.exe",
  installerUrl: "https://example.com/r/1.5.0/setup.exe",
  installerBytes: 2 * 1024 ** 2,
  checksumUrl: "https://example.com/r/1.5.0/setup.exe.sha256",
};

// The stand-in bridge, also keeping the page's event handlers so a test can push progress.
function bridgeWithEvents(answers) {
  const base = fakeBridge(answers).content;
  return {
    content: `${base}
      window.__handlers = {};
      window.__PELLIX__.listen = (event, handler) => {
        (window.__handlers[event] ??= []).push(handler);
        return Promise.resolve(() => {});
      };
      window.__emit = (event, payload) => (window.__handlers[event] ?? []).forEach((h) => h({ event, payload }));
    `,
  };
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n), name);

describe("preview: update offer", () => {
  it("offers the release in the banner and the About section and downloads it from either", async () => {
    const page = await open("?shared&update");
    const banner = page.locator("[data-testid=update-banner]");
    await banner.waitFor();
    const order = await page.locator("[data-testid=dashboard] > *").evaluateAll((els) =>
      els.map((e) => e.getAttribute("data-testid") ?? e.getAttribute("aria-label")),
    );
    assert.equal(order[0], "update-banner");
    assert.equal(await text(page, "[data-testid=update-title]"), "Pellix Host 9.9.0 is available");
    const offer = page.locator("[data-testid=about-offer]");
    await offer.waitFor();
    assert.match(await offer.innerText(), /Version 9\.9\.0 is available/);
    const notes = page.locator("[data-testid=release-notes]");
    assert.match(await notes.innerText(), /NEW[\s\S]*Faster first scan/);
    assert.doesNotMatch(await notes.innerText(), /\*\*|##/);
    await shot(page, "update-offer");

    await page.getByRole("button", { name: "What’s new" }).click();
    await page.waitForFunction(() => {
      const r = document.getElementById("host-about").getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });

    // Every width the bars take, seen by the page itself however slowly the test runs.
    await page.evaluate(() => {
      window.__widths = new Set();
      window.__aboutBusy = false;
      const seen = () => {
        document.querySelectorAll("[data-testid=update-progress-fill]").forEach((e) => window.__widths.add(e.style.width));
        const button = document.querySelector("[data-testid=about-offer] button:disabled");
        if (button && button.textContent.endsWith("%")) window.__aboutBusy = true;
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await banner.getByRole("button", { name: "Download" }).click();
    await page.getByRole("button", { name: "Install and restart" }).first().waitFor();
    const widths = await page.evaluate(() => [...window.__widths]);
    assert.ok(widths.length > 2, `the bar moves: ${widths}`);
    assert.ok(await page.evaluate(() => window.__aboutBusy), "the About section's button shows the same download");
    assert.equal(await text(page, "[data-testid=update-title]"), "Pellix Host 9.9.0 is ready to install");
    assert.match(await text(page, "[data-testid=update-size]"), / · closes, updates and opens again by itself$/);
    // The banner and the About section show the finished download in turns, not in one frame.
    await offer.getByRole("button", { name: "Install and restart" }).waitFor();
    assert.equal(await offer.getByRole("button", { name: "Install and restart" }).count(), 1);
    await shot(page, "update-ready");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("has no banner without an offer, and says the version is the latest", async () => {
    const page = await open("?shared");
    await page.locator("[data-testid=about-current]").waitFor();
    assert.equal(await text(page, "[data-testid=about-current]"), "You’re on the latest version.");
    assert.equal(await page.locator("[data-testid=update-banner]").count(), 0);
    // The version comes from its own call, which may answer after the rest of the section is drawn.
    await page.locator("[data-testid=about-version]", { hasText: /^v\d+\.\d+\.\d+$/ }).waitFor();
    await page.close();
  });
});

describe("update offer in the program", () => {
  it("follows the shell's progress events and installs the verified path", async () => {
    const page = await open(
      "",
      bridgeWithEvents({
        status: { value: hostStatus },
        devices: { value: [] },
        app_version: { value: "1.4.4" },
        check_update: { value: { ...release, notes: "" } },
        download_update: { value: "/home/u/.cache/pellix-updates/setup.exe", delay: 60_000 },
        install_update: { value: null },
      }),
    );
    const banner = page.locator("[data-testid=update-banner]");
    await banner.waitFor();
    assert.equal(await text(page, "[data-testid=update-size]"), "2.0 MB");
    assert.equal(await page.locator("[data-testid=release-notes]").count(), 0, "no notes box for empty notes");
    assert.equal(await text(page, "[data-testid=about-version]"), "v1.4.4");

    await banner.getByRole("button", { name: "Download" }).click();
    await banner.getByRole("button", { name: "0%" }).waitFor();
    assert.deepEqual((await calls(page, "download_update"))[0][1], { release: { ...release, notes: "" } });
    await page.evaluate(() => window.__emit("pellix://update-progress", [0, 0]));
    assert.equal(await banner.locator("button:disabled").innerText(), "0%");
    await page.evaluate(() => window.__emit("pellix://update-progress", [1048576, 2097152]));
    await banner.getByRole("button", { name: "50%" }).waitFor();
    const fill = await page.locator("[data-testid=update-progress-fill]").first().evaluate((e) => e.style.width);
    assert.equal(fill, "50%");
    // A check by hand while downloading does nothing.
    assert.equal(await page.getByRole("button", { name: "Check for updates" }).isDisabled(), true);
    await page.close();
  });

  it("installs the path the download answered", async () => {
    const page = await open(
      "",
      bridgeWithEvents({
        status: { value: hostStatus },
        devices: { value: [] },
        check_update: { value: release },
        download_update: { value: "/home/u/.cache/pellix-updates/setup.exe" },
        install_update: { reject: { kind: "error", message: "could not start the installer: gone" } },
      }),
    );
    const banner = page.locator("[data-testid=update-banner]");
    await banner.getByRole("button", { name: "Download" }).click();
    await banner.getByRole("button", { name: "Install and restart" }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === "install_update"));
    assert.deepEqual((await calls(page, "install_update"))[0][1], { path: "/home/u/.cache/pellix-updates/setup.exe" });
    // A failed install leaves the offer ready.
    await banner.getByRole("button", { name: "Install and restart" }).waitFor();
    await page.close();
  });

  it("offers a release without an installer by its release page, with its notes", async () => {
    const pageOnly = {
      ...release,
      pageUrl: "https://github.com/pellix/pellix-host/releases/tag/v1.5.0",
      installerName: "",
      installerUrl: "",
      installerBytes: 0,
      checksumUrl: null,
    };
    const page = await open(
      "",
      bridgeWithEvents({
        status: { value: hostStatus },
        devices: { value: [] },
        check_update: { value: pageOnly },
        "plugin:opener|open_url": { value: null },
      }),
    );
    const banner = page.locator("[data-testid=update-banner]");
    await banner.waitFor();
    assert.equal(await text(page, "[data-testid=update-title]"), "Pellix Host 1.5.0 is available");
    assert.equal(await text(page, "[data-testid=update-size]"), "On this system the update comes from its release page.");
    const offer = page.locator("[data-testid=about-offer]");
    assert.match(await offer.innerText(), /Version 1\.5\.0 is available\s+On this system the update comes from its release page\./);
    assert.match(await offer.locator("[data-testid=release-notes]").innerText(), /Saving host\.json/);
    assert.equal(await page.getByRole("button", { name: "Download" }).count(), 0);
    await shot(page, "update-page-only");

    await banner.getByRole("button", { name: "Release page" }).click();
    await offer.getByRole("button", { name: "Release page" }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c[0] === "plugin:opener|open_url").length === 2);
    const urls = (await calls(page, "plugin:opener|open_url")).map((c) => c[1].url);
    assert.deepEqual(urls, [pageOnly.pageUrl, pageOnly.pageUrl]);
    assert.equal((await calls(page, "download_update")).length, 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("keeps a failed automatic check quiet, and shows a failed check by hand", async () => {
    const page = await open(
      "",
      bridgeWithEvents({
        status: { value: hostStatus },
        devices: { value: [] },
        app_version: { reject: { kind: "error", message: "no" } },
        check_update: { reject: { kind: "error", message: "the release feed could not be reached" } },
        "plugin:opener|open_url": { value: null },
      }),
    );
    await page.locator("[data-testid=about]").waitFor();
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === "check_update"));
    assert.equal(await page.locator("[data-testid=about-failed]").count(), 0);
    assert.equal(await text(page, "[data-testid=about-version]"), "—");
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.locator("[data-testid=about-failed]").waitFor();
    assert.equal(await text(page, "[data-testid=about-failed]"), "the release feed could not be reached");
    const colour = await page.locator("[data-testid=about-failed]").evaluate((e) => getComputedStyle(e).color);
    assert.equal(colour, "rgb(224, 131, 104)");

    for (const name of ["Website", "Source code", "Report a problem"]) {
      await page.getByRole("button", { name }).click();
    }
    await page.waitForFunction(() => window.__calls.filter((c) => c[0] === "plugin:opener|open_url").length === 3);
    const urls = (await calls(page, "plugin:opener|open_url")).map((c) => c[1].url);
    assert.deepEqual(urls, [
      "https://pellix.app",
      "https://github.com/pellix/pellix-host",
      "https://github.com/pellix/pellix-host/issues/new",
    ]);
    assert.equal(await page.locator("[data-testid=update-banner]").count(), 0);
    await shot(page, "about-failed");
    await page.close();
  });
});
