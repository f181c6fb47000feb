// Serves the built page on 127.0.0.1 and drives Debian's chromium through playwright-core.
import { createServer } from "node:http";
import { mkdir, readFile } from "node:fs/promises";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import { extname, join, normalize, resolve } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
export const dist = resolve(here, "../dist");
export const artifacts = resolve(process.env.PELLIX_E2E_ARTIFACTS ?? join(here, "../test-results"));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".map": "application/json",
};

export async function serve() {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page in ${dist}: run vite build first`);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || path === "/" || !existsSync(file)) file = join(dist, "index.html");
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(500).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launch() {
  // Each launch runs on a fresh profile folder of its own, removed when the browser closes.
  const browser = await chromium.launch({
    executablePath: process.env.PELLIX_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    /** A page in a context of its own, so a fake clock or storage never leaks into the next test. */
    newPage: async () => {
      const context = await browser.newContext({ viewport: { width: 1040, height: 740 }, locale: "en-GB" });
      // Nothing but the page's own origin may be reached.
      await context.route(/^(?!http:\/\/127\.0\.0\.1)/, (route) => route.abort());
      const page = await context.newPage();
      page.once("close", () => context.close().catch(() => {}));
      return page;
    },
    close: () => browser.close(),
  };
}

/**
 * The built page served and a browser launched for the tests of one file, both closed after them.
 * `open(query, init)` gives a new page at the served page with `query`, with `init` put in before its
 * scripts run and the page's uncaught errors kept in `page.errors`.
 */
export function servedPage() {
  let server;
  let browser;
  before(async () => {
    server = await serve();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get url() {
      return server.url;
    },
    newPage: () => browser.newPage(),
    open: async (query = "", init) => {
      const page = await browser.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(e));
      if (init) await page.addInitScript(init);
      await page.goto(server.url + query);
      page.errors = errors;
      return page;
    },
  };
}

/** The text shown by the first element that `selector` finds. */
export const text = (page, selector) => page.locator(selector).innerText();

/** A picture of the screen as it stands, kept with the run's artifacts, and the screen's audit. */
export async function shot(page, name, options) {
  await mkdir(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
  await audit(page, name, options);
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The theme's faint text, kept at its low contrast on purpose; every other colour must pass.
export const THEME_FAINT = "#5e5e64";

// What a screen reader moves by, checked beside the findings of critical or serious impact: one main
// landmark, nothing outside the landmarks, and a top-level heading (`heading: false` for a screen
// that has none, the splash).
const STRUCTURE = ["landmark-one-main", "region", "page-has-heading-one"];

/**
 * The screen as a screen reader and a keyboard meet it: axe-core's findings of critical or serious
 * impact, and those of the page's structure, fail the test, except the contrast of the theme's faint text.
 */
export async function audit(page, name, { heading = true } = {}) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axeSource });
  const { violations } = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const found = [];
  for (const rule of violations) {
    const structure = STRUCTURE.includes(rule.id) && (heading || rule.id !== "page-has-heading-one");
    if (rule.impact !== "critical" && rule.impact !== "serious" && !structure) continue;
    for (const node of rule.nodes) {
      const fg = node.any.find((check) => check.id === "color-contrast")?.data?.fgColor;
      if (rule.id === "color-contrast" && fg === THEME_FAINT) continue;
      found.push(`${rule.id} (${rule.impact}) at ${node.target.join(" ")}: ${node.failureSummary.replace(/\s+/g, " ")}`);
    }
  }
  assert.deepEqual(found, [], `the screen "${name}" has accessibility faults`);
}

/**
 * A stand-in for the desktop program's bridge, put into the page before its scripts run.
 * `answers` maps a command to {value} or {reject}; every call is recorded in window.__calls. As the
 * program's bridge does, an answer whose text is word for word the command's last is that answer's
 * very value again, and another text is read anew.
 */
export function fakeBridge(answers) {
  return {
    content: `
      window.__calls = [];
      window.__answers = ${JSON.stringify(answers)};
      {
        const last = new Map();
        window.__PELLIX__ = {
          invoke(command, args) {
            window.__calls.push([command, args]);
            const a = window.__answers[command] ?? { value: null };
            const settle = () => {
              const raw = JSON.stringify(a.reject !== undefined ? { ok: false, value: a.reject } : { ok: true, value: a.value ?? null });
              let kept = last.get(command);
              if (!kept || kept.raw !== raw) last.set(command, (kept = { raw, ...JSON.parse(raw) }));
              return kept.ok ? Promise.resolve(kept.value) : Promise.reject(kept.value);
            };
            if (!a.delay) return settle();
            return new Promise((ok) => setTimeout(ok, a.delay)).then(settle);
          },
          listen() { return Promise.resolve(() => {}); },
        };
      }
    `,
  };
}
