// Calling side of the program's bridge; loaded on the first command and kept.
import type { PellixBridge } from "../api";

function bridge(): PellixBridge {
  const found = window.__PELLIX__;
  if (!found) throw new Error("the desktop program's bridge is not there");
  return found;
}

export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return bridge().invoke(command, args);
}

/** Hands the handler each event's payload alone. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return await bridge().listen(event, (e) => handler(e.payload));
}
