// Calling side of the program's bridge; loaded on the first command and kept.
import type { PellixBridge } from "../api";

function bridge(): PellixBridge {
  const found = window.__PELLIX_BRIDGE__;
  if (!found) throw new Error("the desktop program's bridge is not there");
  return found;
}

export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return bridge().invoke(command, args);
}

export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return await bridge().listen(event, handler);
}
