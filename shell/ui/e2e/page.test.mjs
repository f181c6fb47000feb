// The built page in headless chromium: the preview's sample household, and a stand-in bridge for
// the desktop program.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeBridge, servedPage, shot, text } from "./harness.mjs";
import { hostStatus, idleDevice } from "./fixtures.mjs";

const site = servedPage();
const open = site.open;

describe("splash", () => {
  it("shows the failure's message, then the log button after ten seconds", async () => {
    const page = await site.newPage();
    await page.clock.install();
    await page.addInitScript(
      fakeBridge({ status: { reject: { kind: "error", message: "host is asleep" } }, open_log_folder: { value: null } }),
    );
    await page.goto(site.url);
    await page.getByText("host is asleep").waitFor();
    assert.equal(await page.getByText("open the log folder").count(), 0);
    await page.clock.runFor(10_000);
    await page.getByRole("button", { name: "open the log folder" }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === "open_log_folder"));
    assert.equal(await text(page, "[data-testid=splash-line]"), "host is asleep");
    await shot(page, "splash-failed", { heading: false });
    await page.close();
  });

  it("says it is stuck after ten seconds and gives way at once to a late first answer", async () => {
    const page = await site.newPage();
    await page.clock.install();
    await page.addInitScript(fakeBridge({ status: { value: hostStatus, delay: 12_000 }, devices: { value: [] } }));
    await page.goto(site.url);
    await page.getByText("Starting up…").waitFor();
    await page.clock.runFor(10_000);
    await page.getByText(/This is taking longer than it should\. The drive may be slow to wake/).waitFor();
    await shot(page, "splash-slow", { heading: false });
    await page.clock.runFor(2_100);
    await page.locator("[data-testid=titlebar]").waitFor();
    assert.equal(await page.locator("[data-testid=splash]").count(), 0);
    await page.close();
  });
});

describe("frame in the program", () => {
  it("calls the window operations through the bridge and starts drags from the title bar", async () => {
    const page = await open("", fakeBridge({ status: { value: hostStatus }, devices: { value: [idleDevice] } }));
    await page.locator("[data-testid=titlebar]").waitFor();
    await page.getByRole("button", { name: "Minimise" }).click();
    await page.getByRole("button", { name: "Maximise" }).click();
    await page.getByRole("button", { name: "Hide — sharing continues in the background" }).click();
    await page.locator("[data-testid=titlebar-name]").click();
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === "plugin:window|start_dragging"));
    const calls = await page.evaluate(() => window.__calls.map((c) => c[0]).filter((c) => c.startsWith("plugin:")));
    assert.deepEqual(calls.slice(0, 3), ["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]);
    assert.equal(await text(page, "[data-testid=state-word]"), "SHARING");
    assert.equal(await page.locator("[data-breathing=true]").count(), 0, "the mark is still while nothing moves");
    await page.close();
  });

  it("a window button that hid the window does not keep its hover look for its return", async () => {
    const page = await open("", fakeBridge({ status: { value: hostStatus }, devices: { value: [idleDevice] } }));
    const close = page.getByRole("button", { name: "Hide — sharing continues in the background" });
    const symbol = close.locator("[data-testid=window-symbol]");
    const opacity = () => symbol.evaluate((e) => getComputedStyle(e).opacity);
    await close.hover();
    await page.waitForFunction((e) => getComputedStyle(e).opacity === "1", await symbol.elementHandle());
    // The pointer stays where it was, as it does over a window that goes and comes back.
    await close.click();
    await page.waitForFunction((e) => getComputedStyle(e).opacity === "0", await symbol.elementHandle());
    assert.equal(await close.getAttribute("data-hover"), "false");
    // A pointer that moves on it again brings the look back.
    await page.mouse.move(0, 300);
    await close.hover();
    await page.waitForFunction((e) => getComputedStyle(e).opacity === "1", await symbol.elementHandle());
    assert.equal(await opacity(), "1");
    await page.close();
  });

  it("shows the problem box and the danger state word when sharing stopped", async () => {
    const stopped = { ...hostStatus, serving: false, problem: "Port 7742 is already taken. Another copy of Pellix Host is probably already running." };
    const page = await open("", fakeBridge({ status: { value: stopped }, devices: { value: [] } }));
    await page.locator("[data-testid=problem]").waitFor();
    assert.match(await text(page, "[data-testid=problem]"), /Port 7742 is already taken/);
    assert.equal(await text(page, "[data-testid=state-word]"), "NOT SHARING");
    const colour = await page.locator("[data-testid=state-word]").evaluate((e) => getComputedStyle(e).color);
    assert.equal(colour, "rgb(224, 131, 104)");
    await shot(page, "problem");
    await page.close();
  });

  it("shows no problem box for an empty problem text", async () => {
    const page = await open("", fakeBridge({ status: { value: { ...hostStatus, serving: false, problem: "" } } }));
    await page.locator("[data-testid=dashboard]").waitFor();
    assert.equal(await page.locator("[data-testid=problem]").count(), 0);
    await page.close();
  });

  it("tells on the vault card that some folders are found only by a rescan", async () => {
    const watched = await open("", fakeBridge({ status: { value: hostStatus } }));
    await watched.locator("[data-testid=vault-card]").waitFor();
    assert.equal(await watched.locator("[data-testid=unwatched]").count(), 0);
    await watched.close();
    const vault = { ...hostStatus.vault, unwatchedFolders: 190000 };
    const page = await open("", fakeBridge({ status: { value: { ...hostStatus, vault } } }));
    await page.locator("[data-testid=unwatched]").waitFor();
    assert.match(await text(page, "[data-testid=vault-card]"), /Changes in some folders \(190,000 folders\) are found only by a rescan/);
    await page.close();
  });

  it("keeps the web view's menu for text fields only", async () => {
    const page = await open("", fakeBridge({ status: { value: { ...hostStatus, vault: null } } }));
    await page.locator("[data-testid=setup]").waitFor();
    const prevented = (selector) =>
      page.evaluate((s) => {
        const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        document.querySelector(s).dispatchEvent(e);
        return e.defaultPrevented;
      }, selector);
    assert.equal(await prevented("h1"), true);
    assert.equal(await prevented("body"), true);
    await page.locator("[data-testid=drive-card]").first().waitFor({ timeout: 2000 }).catch(() => {});
    await page.close();
  });
});

describe("preview: first screen", () => {
  it("lists the drives, names the share after the label and shares it", async () => {
    const page = await open();
    await page.locator("[data-testid=setup]").waitFor();
    assert.equal(await text(page, "[data-testid=state-word]"), "READY");
    assert.equal(await text(page, "[data-testid=titlebar-name]"), "LOFT-WORKSTATION");
    await page.locator("[data-testid=drive-card]").nth(3).waitFor();
    assert.ok(await page.locator("[data-testid=drive-card]").nth(3).isDisabled(), "an empty slot cannot be chosen");
    assert.match(await page.locator("[data-testid=drive-card]").nth(3).innerText(), /nothing in this slot/);
    await shot(page, "setup");
    await page.getByRole("button", { name: /Media \(E:\)/ }).click();
    assert.equal(await page.locator("[data-testid=share-name]").inputValue(), "Media");
    await page.locator("[data-testid=share-name]").fill("");
    assert.equal(await text(page, "[data-testid=share-button]"), "Share Media (E:)");
    await page.locator("[data-testid=share-name]").fill("x".repeat(60));
    assert.equal((await page.locator("[data-testid=share-name]").inputValue()).length, 48);
    await page.locator("[data-testid=share-name]").fill("  Films  ");
    assert.equal(await text(page, "[data-testid=share-button]"), "Share Films");
    await shot(page, "setup-chosen");
    await page.locator("[data-testid=share-button]").click();
    await page.locator("[data-testid=vault-card]").waitFor();
    assert.equal(await text(page, "[data-testid=titlebar-name]"), "Films");
    assert.equal(await text(page, "[data-testid=state-word]"), "SHARING");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("shows a picked folder without sizes it does not know", async () => {
    const drive = { path: "/media/ana/Shelf", name: "Shelf", label: "Shelf", kind: "removable", free: 72 * 1024 ** 3, total: 128 * 1024 ** 3, ready: true };
    const page = await open(
      "",
      fakeBridge({
        status: { value: { ...hostStatus, vault: null } },
        list_drives: { value: [drive] },
        "plugin:dialog|open": { value: "/home/ana/Films" },
      }),
    );
    await page.locator("[data-testid=drive-card]").first().waitFor();
    await page.getByRole("button", { name: "Or pick a single folder instead" }).click();
    const cards = page.locator("[data-testid=drive-card]");
    await cards.nth(1).waitFor();
    assert.match(await cards.nth(0).innerText(), /72.0 GB free of 128 GB/);
    assert.equal(await cards.nth(0).locator("[data-testid=drive-size]").count(), 1);
    assert.equal(await cards.nth(1).locator("[data-testid=drive-size]").count(), 0);
    assert.doesNotMatch(await cards.nth(1).innerText(), /free/);
    assert.equal(await page.locator("[data-testid=share-name]").inputValue(), "Films");
    await page.getByText("Shown on every paired device instead of the drive's name.").waitFor();
    // The first choice has no drive to go back to.
    assert.equal(await page.locator("[data-testid=keep-sharing]").count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("re-choosing over a live vault keeps telling the shared drive and goes back by its action or Escape", async () => {
    const page = await open("?shared");
    const card = page.locator("[data-testid=vault-card]");
    await card.waitFor();
    const shared = await text(page, "[data-testid=vault-card] h1");
    const change = page.getByRole("button", { name: "Share a different drive" });
    for (const back of ["action", "Escape", "Escape in the name field"]) {
      await change.click();
      await page.locator("[data-testid=setup]").waitFor();
      assert.equal(await text(page, "[data-testid=titlebar-name]"), shared, back);
      assert.equal(await text(page, "[data-testid=state-word]"), "SHARING", back);
      if (back === "action") {
        await shot(page, "setup-rechoosing");
        await page.getByRole("button", { name: `Keep sharing ${shared}` }).click();
      } else {
        if (back === "Escape in the name field") {
          await page.getByRole("button", { name: /System \(C:\)/ }).click();
          await page.locator("[data-testid=share-name]").focus();
        }
        await page.keyboard.press("Escape");
      }
      await card.waitFor();
      assert.equal(await page.locator("[data-testid=setup]").count(), 0, back);
      assert.equal(await text(page, "[data-testid=vault-card] h1"), shared, back);
    }
    await change.click();
    await page.getByRole("button", { name: /System \(C:\)/ }).click();
    await page.locator("[data-testid=share-button]").click();
    await card.waitFor();
    assert.equal(await text(page, "[data-testid=titlebar-name]"), "System");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

});

describe("preview: dashboard", () => {
  it("draws the sections in order with the pairing PIN and live devices", async () => {
    const page = await open("?shared");
    await page.locator("[data-testid=pairing-card]").waitFor();
    await page.locator("[data-testid=device-row]").nth(2).waitFor();
    const order = await page.locator("[data-testid=dashboard] > *").evaluateAll((els) =>
      els.map((e) => e.getAttribute("data-testid") ?? e.getAttribute("aria-label")),
    );
    assert.deepEqual(order, ["vault-card", "Devices", "Profiles", "Settings"]);
    assert.equal(await text(page, "[data-testid=pin]"), "482 913");
    assert.match(await text(page, "[data-testid=pairing-card]"), /expires in 1:44/);
    assert.match(await text(page, "[aria-label=Devices]"), /2 OF 3 CONNECTED/);
    assert.match(await text(page, "[aria-label=Profiles]"), /3 PROFILES/);
    assert.match(await text(page, "[data-testid=gauge]"), /612 GB free/);
    await page.locator("[data-breathing=true]").waitFor();
    const rates = await page.locator("[data-testid=rates]").allInnerTexts();
    assert.match(rates[0], /21\.8 MB\/s/);
    assert.match(rates[2], /—[\s\S]*—/);
    assert.match(await page.locator("[data-testid=device-row]").nth(2).innerText(), /1D AGO[\s\S]*READ ONLY/);
    await shot(page, "dashboard");
    await page.locator("#host-about").scrollIntoViewIfNeeded();
    await shot(page, "dashboard-settings");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("shows an unplugged drive", async () => {
    const page = await open("?shared&missing");
    await page.getByText("This drive is not connected.", { exact: false }).waitFor();
    assert.match(await text(page, "[data-testid=vault-card]"), /NOT CONNECTED/);
    assert.equal(await page.locator("[data-testid=gauge]").count(), 0);
    await shot(page, "vault-missing");
    await page.close();
  });

  it("names the desktop's own places, not another system's", async () => {
    const page = await open("?shared");
    await page.getByRole("button", { name: "Open in Files" }).waitFor();
    assert.match(
      await text(page, "[data-testid=row-autostart]"),
      /Opens in the tray at login, so the drive is there before you go looking for it\./,
    );
    const words = await page.locator("body").innerText();
    assert.doesNotMatch(words, /Explorer|notification area|Windows/);
    await page.close();
  });

  it("refuses a pairing request", async () => {
    const page = await open("?shared");
    await page.getByRole("button", { name: "Refuse Kitchen tablet" }).click();
    await page.locator("[data-testid=pairing-card]").waitFor({ state: "detached" });
    await page.close();
  });
});

describe("preview: devices and prompts", () => {
  it("renames, restricts and removes a device from its menu, by keyboard too", async () => {
    const page = await open("?shared");
    await page.getByRole("button", { name: "Options for Den laptop" }).click();
    await page.getByRole("menuitem", { name: "Rename" }).waitFor();
    await shot(page, "device-menu");
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator("h2").innerText(), "Rename this device");
    assert.equal(await page.evaluate(() => window.getSelection()?.toString() || document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)), "Den laptop");
    await page.keyboard.type("  Study laptop  ");
    await shot(page, "prompt-rename");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.getByText("Study laptop", { exact: true }).waitFor();

    await page.getByRole("button", { name: "Options for Study laptop" }).click();
    await page.getByRole("menuitem", { name: "Make read only" }).click();
    await page.locator("[data-testid=device-row]", { hasText: "Study laptop" }).getByText("read only").waitFor();

    const options = page.getByRole("button", { name: "Options for Study laptop" });
    await options.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.ok(await options.evaluate((b) => b === document.activeElement), "focus is back on the menu's button");
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    assert.equal(await dialog.locator("h2").innerText(), "Remove Study laptop?");
    await shot(page, "prompt-remove-device");
    // Focus stays in the dialog.
    for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.locator("[data-testid=device-row]").count(), 3);

    await page.getByRole("button", { name: "Options for Study laptop" }).click();
    await page.getByRole("menuitem", { name: "Remove this device" }).click();
    await dialog.locator("input").fill("   ");
    assert.ok(await dialog.getByRole("button", { name: "Remove" }).isDisabled());
    await dialog.locator("input").fill("Study laptop");
    await dialog.getByRole("button", { name: "Remove" }).click();
    await page.getByText("Study laptop", { exact: true }).waitFor({ state: "detached" });
    await page.getByText("1 of 2 connected").waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("a click outside an open menu only closes it", async () => {
    const page = await open("?shared");
    await page.getByRole("button", { name: "Options for Den laptop" }).click();
    await page.getByRole("menu").waitFor();
    await page.getByRole("button", { name: "Options for Orla’s phone" }).click({ force: true });
    await page.getByRole("menu").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Options for Orla’s phone" }).click();
    await page.getByRole("menu", { name: "Options for Orla’s phone" }).waitFor();
    await page.close();
  });
});

// Records, for each element matching `selector` that comes into the page or leaves it (with what holds
// it), its own opacity at that moment: one that fades in comes at 0, one that fades out leaves at 0.
function watchComings(page, selector) {
  return page.evaluate((s) => {
    window.__comings = [];
    const note = (what, node) => {
      const e = node.matches?.(s) ? node : node.querySelector?.(s);
      if (e) window.__comings.push([what, Number(e.style.opacity || getComputedStyle(e).opacity || 1)]);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        r.addedNodes.forEach((n) => note("came", n));
        r.removedNodes.forEach((n) => note("left", n));
      }
    }).observe(document.body, { childList: true, subtree: true });
  }, selector);
}

const comings = (page) => page.evaluate(() => window.__comings);

describe("motion and focus", () => {
  it("the prompt's card leaves the way it came, and the focus goes back to where it was", async () => {
    const page = await open("?shared");
    const options = page.getByRole("button", { name: "Options for Den laptop" });
    await options.click();
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await watchComings(page, "[role=dialog]");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await comings(page), [["left", 0]], "the card has faded out when it leaves");
    assert.ok(await options.evaluate((b) => b === document.activeElement), "focus is back on the options button");
    await page.close();
  });

  it("a focused options button stays visible after a menu opened with the mouse closes", async () => {
    const page = await open("?shared");
    const options = page.getByRole("button", { name: "Options for Den laptop" });
    await options.click();
    await page.getByRole("menu").waitFor();
    // A click outside lands on the layer and closes the menu; the pointer is then away from the row.
    await page.mouse.click(5, 5);
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.ok(await options.evaluate((b) => b === document.activeElement));
    assert.equal(await options.evaluate((b) => getComputedStyle(b).opacity), "1");
    await page.close();
  });

  it("the first device to come and the last to go animate like any other", async () => {
    const page = await open("", fakeBridge({ status: { value: hostStatus }, devices: { value: [] } }));
    await page.locator("[data-testid=no-devices]").waitFor();
    await watchComings(page, "div:has(> [data-testid=device-row])");
    await page.evaluate((d) => (window.__answers.devices = { value: [d] }), idleDevice);
    await page.locator("[data-testid=device-row]").waitFor();
    assert.equal(await page.locator("[data-testid=no-devices]").count(), 0);
    await page.evaluate(() => (window.__answers.devices = { value: [] }));
    await page.locator("[data-testid=device-row]").waitFor({ state: "detached" });
    const [came, left] = await comings(page);
    assert.ok(came[0] === "came" && came[1] < 0.5, `the first row fades in: ${came}`);
    assert.deepEqual(left, ["left", 0], "the last row has faded out when it leaves");
    await page.locator("[data-testid=no-devices]").waitFor();
    await page.close();
  });

  it("the first profile to come and the last to go animate like any other", async () => {
    const page = await open("", fakeBridge({ status: { value: hostStatus }, devices: { value: [] } }));
    await page.locator("[data-testid=no-profiles]").waitFor();
    const wren = { id: "p1", name: "Wren", color: 2, hasPin: true, createdAt: 1, lastUsed: 0, devices: [] };
    await watchComings(page, "div:has(> [data-testid=profile-card])");
    await page.evaluate((s) => (window.__answers.status = { value: s }), { ...hostStatus, profiles: [wren] });
    await page.locator("[data-testid=profile-card]").waitFor();
    assert.equal(await page.locator("[data-testid=no-profiles]").count(), 0);
    await page.evaluate((s) => (window.__answers.status = { value: s }), hostStatus);
    await page.locator("[data-testid=profile-card]").waitFor({ state: "detached" });
    const [came, left] = await comings(page);
    assert.ok(came[0] === "came" && came[1] < 0.5, `the first card fades in: ${came}`);
    assert.deepEqual(left, ["left", 0], "the last card has faded out when it leaves");
    await page.locator("[data-testid=no-profiles]").waitFor();
    await page.close();
  });

  it("a running conversion keeps its row when an earlier one ends", async () => {
    const den = { device: "Den TV", file: "Films/A.mkv", since: 100 };
    const hall = { device: "Hall TV", file: "Films/B.mkv", since: 200 };
    const converting = (active) => ({
      ...hostStatus,
      conversion: { ...hostStatus.conversion, enabled: true, available: true, limit: 2, active },
    });
    const page = await open("", fakeBridge({ status: { value: converting([den, hall]) }, devices: { value: [] } }));
    const rows = page.locator("[data-testid=conversion-row]");
    await rows.nth(1).waitFor();
    await rows.nth(1).evaluate((e) => (e.dataset.kept = "yes"));
    await page.evaluate((s) => (window.__answers.status = { value: s }), converting([hall]));
    await page.getByText("Den TV").waitFor({ state: "detached" });
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.first().evaluate((e) => e.dataset.kept ?? "new"), "yes");
    await page.close();
  });
});

// The focused element's ring (its outline, or for a text field its border) and the contrast of that
// colour with what lies behind the element, transparent layers blended in.
function focusRing(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const e = document.activeElement;
    const style = getComputedStyle(e);
    const outlined = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
    const bordered = style.borderTopStyle !== "none" && parseFloat(style.borderTopWidth) > 0;
    const layers = [];
    for (let p = e.parentElement; p; p = p.parentElement) {
      const bg = rgba(getComputedStyle(p).backgroundColor);
      if (bg.a > 0) layers.push(bg);
      if (bg.a === 1) break;
    }
    let behind = { r: 0, g: 0, b: 0, a: 1 };
    for (const layer of layers.reverse()) behind = over(layer, behind);
    const drawn = outlined ? style.outlineColor : bordered ? style.borderTopColor : "rgba(0, 0, 0, 0)";
    const ring = over(rgba(drawn), behind);
    const [hi, lo] = [luminance(ring), luminance(behind)].sort((x, y) => y - x);
    const name = e.getAttribute("aria-label") ?? e.textContent.trim().slice(0, 30) ?? e.tagName;
    return { name: `${e.tagName.toLowerCase()} ${name}`, contrast: (hi + 0.05) / (lo + 0.05) };
  });
}

describe("keyboard focus", () => {
  it("the focus ring stands out 3:1 from what lies behind it, on the dashboard, in a menu and in a prompt", async () => {
    const page = await open("?shared&update");
    await page.locator("[data-testid=update-banner]").waitFor();
    await page.locator("[data-testid=device-row]").nth(2).waitFor();
    const weak = [];
    for (let stop = 0; stop < 40; stop++) {
      await page.keyboard.press("Tab");
      const ring = await focusRing(page);
      if (ring.contrast < 3) weak.push(`${ring.name}: ${ring.contrast.toFixed(2)}`);
    }
    // A menu opened from the keyboard, walked with the arrows.
    await page.getByRole("button", { name: "Options for Den laptop" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    for (const key of ["ArrowDown", "ArrowDown", "ArrowDown"]) {
      const ring = await focusRing(page);
      if (ring.contrast < 3) weak.push(`${ring.name}: ${ring.contrast.toFixed(2)}`);
      await page.keyboard.press(key);
    }
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Options for Den laptop" }).click();
    await page.getByRole("menuitem", { name: "Rename" }).click();
    await page.getByRole("dialog").waitFor();
    for (let stop = 0; stop < 3; stop++) {
      const ring = await focusRing(page);
      if (ring.contrast < 3) weak.push(`${ring.name}: ${ring.contrast.toFixed(2)}`);
      await page.keyboard.press("Tab");
    }
    assert.deepEqual(weak, []);
    await page.close();
  });
});

describe("preview: profiles", () => {
  it("resets a PIN and removes a profile after their prompts", async () => {
    const page = await open("?shared");
    const orla = page.locator("[data-testid=profile-card]", { hasText: "Orla" });
    await orla.waitFor();
    assert.equal(await orla.locator("[data-testid=in-use]").count(), 1);
    assert.match(await orla.innerText(), /SIGNED IN ON 2 DEVICES/);
    await page.getByRole("button", { name: "Options for Orla", exact: true }).click();
    await page.getByRole("menuitem", { name: "Reset PIN" }).click();
    assert.equal(await page.getByRole("dialog").locator("h2").innerText(), "Reset Orla's PIN?");
    await shot(page, "prompt-reset-pin");
    await page.getByRole("dialog").getByRole("button", { name: "Reset PIN" }).click();
    await orla.getByText("PIN cleared. The next sign-in chooses a new one.").waitFor();
    assert.match(await orla.innerText(), /NOT SIGNED IN ANYWHERE/);
    await shot(page, "profiles");

    await page.getByRole("button", { name: "Options for Wren" }).click();
    await page.getByRole("menuitem", { name: "Remove profile" }).click();
    await shot(page, "prompt-remove-profile");
    await page.getByRole("dialog").getByRole("button", { name: "Remove" }).click();
    await page.locator("[data-testid=profile-card]", { hasText: "Wren" }).waitFor({ state: "detached" });
    await page.getByText("2 profiles").waitFor();
    await page.close();
  });
});

describe("preview: settings", () => {
  it("changes every setting through its control and shows the host's answer", async () => {
    const page = await open("?shared");
    const settings = page.locator("[data-testid=settings]");
    await settings.waitFor();

    await page.getByRole("switch", { name: "Ask for a PIN when pairing" }).click();
    await page.getByText("Anyone on this network who finds this machine can read the drive without being let in.").waitFor();
    await page.locator("[data-testid=pairing-card]").waitFor({ state: "detached" });
    // A click on the words flips it back.
    await page.locator("[data-testid=row-pin]").getByText("Ask for a PIN when pairing").click();
    await page.getByText("A new device shows up here with a number to type.", { exact: false }).waitFor();

    await page.getByRole("button", { name: "Scan again" }).click();
    await page.getByRole("button", { name: "Scanning…" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Scanning…" }).isDisabled());

    await page.getByRole("button", { name: "Add a TMDb key for more coverage…" }).click();
    await page.getByPlaceholder("TMDb API key").fill("abc123");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "A TMDb key is saved" }).click();
    await page.getByPlaceholder("a key is saved — paste a new one to replace it").waitFor();
    await shot(page, "settings-key-editor");
    await page.getByRole("button", { name: "Remove the key" }).click();
    await page.getByRole("button", { name: "Add a TMDb key for more coverage…" }).waitFor();

    await page.getByRole("switch", { name: "Show Music on devices" }).click();
    await page.getByText("4 of 5 sections shown. Changes reach connected devices at once.").waitFor();
    assert.equal(await page.getByRole("switch", { name: "Show Music on devices" }).getAttribute("aria-checked"), "false");

    await page.getByRole("button", { name: "4", exact: true }).click();
    await page.getByText("More than it was measured to keep up with", { exact: false }).waitFor();
    assert.equal(await text(page, "[data-testid=limit]"), "4");
    await page.getByRole("button", { name: "Measured (2)" }).click();
    await page.getByText("As many as this computer was measured to keep up with.").waitFor();
    await page.getByRole("button", { name: "Measure again" }).click();
    await page.getByRole("button", { name: "Measuring…" }).waitFor();

    await page.getByRole("switch", { name: "Start when I log in" }).click();
    await page.waitForFunction(() =>
      document.querySelector('[role=switch][aria-label="Start when I log in"]')?.getAttribute("aria-checked") === "true",
    );

    await page.locator("[data-testid=host-name]").click();
    await shot(page, "settings-name-editor");
    await page.keyboard.press("Control+A");
    await page.keyboard.type("  ATTIC-PC  ");
    await page.keyboard.press("Enter");
    await page.locator("[data-testid=host-name]", { hasText: "ATTIC-PC" }).waitFor();

    await page.getByRole("switch", { name: "Convert video for devices that can’t play it" }).click();
    await page.getByText("Off. A device that can’t play a file as it is plays it in a lighter mode instead.").waitFor();
    assert.equal(await page.locator("[data-testid=conversion-panel]").count(), 0);

    await page.getByRole("switch", { name: "Recognise films and series" }).click();
    await page.getByText("Off. Your devices see folders and files exactly as they are on the drive.").waitFor();
    await page.getByRole("switch", { name: "Show Movies on devices" }).getByText("Recognition off").waitFor();

    assert.match(await text(page, "[data-testid=addresses]"), /192\.168\.50\.17:7742/);
    assert.equal(await text(page, "[data-testid=build]"), "preview · not a real build");
    await shot(page, "settings-changed");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("puts the current name back for an empty or unchanged name, and on Escape", async () => {
    const page = await open("?shared");
    await page.locator("[data-testid=host-name]").click();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("   ");
    await page.keyboard.press("Enter");
    await page.locator("[data-testid=host-name]", { hasText: "LOFT-WORKSTATION" }).waitFor();
    await page.locator("[data-testid=host-name]").click();
    await page.keyboard.type("X");
    await page.keyboard.press("Escape");
    await page.locator("[data-testid=host-name]", { hasText: "LOFT-WORKSTATION" }).waitFor();
    await page.close();
  });
});

// Under the fake clock the animation library starts its animations at the fake time, which the page's
// own animation timeline never reaches: they are finished by hand, a frame at a time.
async function settleAnimations(page) {
  for (let round = 0; round < 5; round++) {
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    await page.clock.runFor(50);
  }
}

describe("ages on the page's clock", () => {
  // The stand-in bridge hands back the very object it gave last for an answer of the same text, as
  // the program's does: the ages must move on although no answer does.
  for (const moving of [false, true]) {
    const when = moving ? "while the drive's free space changes" : "while no answer changes";
    it(`the library's last check, a profile's last use and an offline device's last sight move on ${when}`, async () => {
      const start = Date.parse("2026-06-01T10:00:00Z");
      const at = start / 1000;
      const status = {
        ...hostStatus,
        library: { ...hostStatus.library, films: 2, series: 1, scannedAt: at },
        profiles: [
          {
            id: "p1", name: "Wren", color: 2, hasPin: true, createdAt: 1, lastUsed: at,
            devices: [{ name: "Den tablet", remembered: true, lastUsed: at }],
          },
        ],
      };
      const device = { ...idleDevice, online: false, connections: 0, lastSeen: at };
      const page = await site.newPage();
      await page.clock.install({ time: start });
      await page.addInitScript(fakeBridge({ status: { value: status }, devices: { value: [device] } }));
      if (moving) {
        // A real drive's free space moves between two answers.
        await page.addInitScript(() => {
          const invoke = window.__PELLIX__.invoke;
          window.__PELLIX__.invoke = (command, args) => {
            if (command === "status") window.__answers.status.value.vault.free -= 4096;
            return invoke(command, args);
          };
        });
      }
      await page.goto(site.url);
      const library = page.locator("[data-testid=row-library]");
      const profile = page.locator("[data-testid=profile-card]");
      const row = page.locator("[data-testid=device-row]");
      const ages = async (ago) => {
        await library.getByText(`2 films and 1 series, last checked ${ago}.`).waitFor();
        await profile.getByText(`active ${ago}`).waitFor();
        await row.getByText(ago).waitFor();
      };
      await ages("just now");
      assert.equal(await profile.locator("[data-testid=in-use]").count(), 1);
      await page.clock.runFor(5.5 * 60_000);
      await settleAnimations(page);
      await ages("5m ago");
      // In use for ten minutes after its last use.
      await page.clock.runFor(5 * 60_000);
      await settleAnimations(page);
      await ages("10m ago");
      await profile.locator("[data-testid=in-use]").waitFor({ state: "detached" });
      await page.clock.runFor(60 * 60_000);
      await settleAnimations(page);
      await ages("1h ago");
      // The polls went on all the while, their answers the same.
      assert.ok((await page.evaluate(() => window.__calls.filter((c) => c[0] === "status").length)) > 1000);
      await page.close();
    });
  }
});

describe("first frame", () => {
  it("reports the time to the first frame", async () => {
    const page = await open("?shared");
    await page.locator("[data-testid=vault-card]").waitFor();
    const paint = await page.evaluate(() => {
      const fcp = performance.getEntriesByName("first-contentful-paint")[0];
      return fcp ? Math.round(fcp.startTime) : -1;
    });
    console.log(`first contentful paint: ${paint} ms`);
    assert.ok(paint > 0);
    await page.close();
  });
});
