/*
 * The one answer to whether there is a newer host: one check, one download and one install, shared by
 * the banner and the About section. Also the reader that turns release notes into plain blocks.
 */
import { useEffect, useState } from "react";
import { api, inShell, type Release } from "./api";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "failed"; why: string }
  | { kind: "available"; release: Release }
  | { kind: "downloading"; release: Release; had: number; total: number }
  | { kind: "ready"; release: Release; path: string };

const EVERY = 12 * 60 * 60 * 1000;
const PROGRESS_EVENT = "pellix://update-progress";

let state: UpdateState = { kind: "idle" };
let lastChecked = 0;
const listeners = new Set<() => void>();
let started = false;
let progress: Promise<void> | null = null;

function setState(next: UpdateState): void {
  state = next;
  for (const listener of [...listeners]) listener();
}

/** The current state, drawn again whenever it changes. */
export function useUpdate(): UpdateState {
  const [current, setCurrent] = useState(state);
  useEffect(() => {
    const follow = () => setCurrent(state);
    follow();
    listeners.add(follow);
    return () => {
      listeners.delete(follow);
    };
  }, []);
  return current;
}

/** Whether the offer carries an installer: where none can run, the program offers the release page alone. */
export function installable(release: Release): boolean {
  return release.installerUrl !== "";
}

export function offered(s: UpdateState): s is Extract<UpdateState, { release: Release }> {
  return s.kind === "available" || s.kind === "downloading" || s.kind === "ready";
}

/** The reason a failure gives: an error's message, else its text form. */
function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}

const busy = (s: UpdateState) => s.kind === "downloading" || s.kind === "ready";

export async function checkForUpdate(quiet: boolean): Promise<void> {
  if (busy(state) || state.kind === "checking") return;
  const before = state;
  if (!quiet) setState({ kind: "checking" });
  try {
    const release = await api.checkUpdate();
    lastChecked = Date.now();
    // A download started or finished meanwhile is never replaced by a check.
    if (busy(state)) return;
    setState(release ? { kind: "available", release } : { kind: "current" });
  } catch (failure) {
    if (busy(state)) return;
    // A failed automatic check is not news; only a check asked for says so.
    setState(quiet ? before : { kind: "failed", why: failureText(failure) });
  }
}

function quietCheck(): void {
  void checkForUpdate(true);
}

function onVisible(): void {
  if (document.visibilityState === "visible" && Date.now() - lastChecked > EVERY) quietCheck();
}

/** The automatic checks: one now, one every twelve hours, and one on coming back into view late. */
export function startUpdateChecks(): void {
  if (started) return;
  started = true;
  quietCheck();
  setInterval(quietCheck, EVERY);
  document.addEventListener("visibilitychange", onVisible);
}

function onProgress(pair: unknown): void {
  if (state.kind !== "downloading" || !Array.isArray(pair) || pair.length < 2) return;
  const [had, total] = pair as [number, number];
  if (typeof had !== "number" || typeof total !== "number") return;
  setState({ kind: "downloading", release: state.release, had, total });
}

/** Registered once for the page's life, before the first download. */
function listenForProgress(): Promise<void> {
  if (!progress) {
    progress = (async () => {
      if (inShell()) {
        const { listen } = await import("./bridge/event");
        await listen<unknown>(PROGRESS_EVENT, onProgress);
      } else {
        window.addEventListener(PROGRESS_EVENT, (e) => onProgress((e as CustomEvent).detail));
      }
    })();
    // A failed registration is tried again at the next press.
    progress.catch(() => {
      progress = null;
    });
  }
  return progress;
}

export async function downloadUpdate(): Promise<void> {
  if (state.kind !== "available" || !installable(state.release)) return;
  const release = state.release;
  try {
    await listenForProgress();
  } catch {
    return;
  }
  if (state.kind !== "available") return;
  setState({ kind: "downloading", release, had: 0, total: release.installerBytes });
  try {
    const path = await api.downloadUpdate(release);
    setState({ kind: "ready", release, path });
  } catch (failure) {
    setState({ kind: "failed", why: failureText(failure) });
  }
}

export async function installUpdate(): Promise<void> {
  if (state.kind !== "ready") return;
  try {
    await api.installUpdate(state.path);
  } catch {
    // The state stays ready and the button can be pressed again.
  }
}

/** The download's share as a whole percentage; 0 while the total is unknown. */
export function percentOf(s: UpdateState): number {
  if (s.kind !== "downloading" || s.total <= 0) return 0;
  return Math.round((s.had / s.total) * 100);
}

// ---- Release notes ----

export interface Span {
  text: string;
  bold?: true;
  code?: true;
}

export interface Block {
  kind: "heading" | "bullet" | "text";
  spans: Span[];
}

const HEADING = /^#{1,6}\s+(.*)$/;
const BULLET = /^[-*+]\s+(.*)$/;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})$/;

export function parseNotes(notes: string): Block[] {
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: "text", spans: parseSpans(paragraph.join(" ")) });
    paragraph = [];
  };
  for (const raw of notes.split("\n")) {
    const line = raw.trim();
    if (line === "") {
      endParagraph();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      blocks.push({ kind: "heading", spans: parseSpans(heading[1]) });
      continue;
    }
    const bullet = BULLET.exec(line);
    if (bullet) {
      endParagraph();
      blocks.push({ kind: "bullet", spans: parseSpans(bullet[1]) });
      continue;
    }
    if (RULE.test(line)) {
      endParagraph();
      continue;
    }
    paragraph.push(line);
  }
  endParagraph();
  return blocks;
}

function parseSpans(line: string): Span[] {
  const spans: Span[] = [];
  let plain = "";
  const flush = () => {
    if (plain !== "") spans.push({ text: plain });
    plain = "";
  };
  let i = 0;
  while (i < line.length) {
    if (line.startsWith("**", i)) {
      const close = line.indexOf("**", i + 3);
      if (close > i + 2) {
        flush();
        // Bold is read again inside itself: release notes write a code file name inside bold.
        for (const inner of parseSpans(line.slice(i + 2, close))) spans.push({ ...inner, bold: true });
        i = close + 2;
        continue;
      }
    }
    if (line[i] === "`") {
      const close = line.indexOf("`", i + 2);
      if (close > i + 1) {
        flush();
        spans.push({ text: line.slice(i + 1, close), code: true });
        i = close + 1;
        continue;
      }
    }
    plain += line[i];
    i += 1;
  }
  flush();
  return spans;
}
