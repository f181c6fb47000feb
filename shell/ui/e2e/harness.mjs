// Serves the built page on 127.0.0.1 and drives Debian's chromium through playwright-core.
import { createServer } from "node:http";
import { mkdir, readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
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

export async function shot(page, name) {
  await mkdir(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}

/**
 * A stand-in for the desktop program's bridge, put into the page before its scripts run.
 * `answers` maps a command to {value} or {reject}; every call is recorded in window.__calls.
 */
export function fakeBridge(answers) {
  return {
    content: `
      window.__calls = [];
      window.__answers = ${JSON.stringify(answers)};
      window.__PELLIX__ = {
        invoke(command, args) {
          window.__calls.push([command, args]);
          const a = window.__answers[command] ?? { value: null };
          const settle = () => (a.reject !== undefined ? Promise.reject(a.reject) : Promise.resolve(structuredClone(a.value)));
          if (!a.delay) return settle();
          return new Promise((ok) => setTimeout(ok, a.delay)).then(settle);
        },
        listen() { return Promise.resolve(() => {}); },
      };
    `,
  };
}
