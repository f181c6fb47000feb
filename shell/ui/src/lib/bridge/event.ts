// Hearing the program's events.
import { listen as bridgeListen } from "./core";

export function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return bridgeListen(event, (payload) => handler(payload as T));
}
