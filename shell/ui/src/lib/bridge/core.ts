/*
 * Calling side of the program's bridge; loaded on the first command and kept.
 *
 * Bridge contract (what the desktop program provides to the page)
 * ---------------------------------------------------------------
 * Inside the program's window, before any of the page's scripts run, the global object
 * `window.__PELLIX__` exists with two functions:
 *
 *   invoke(command: string, args: object): Promise<unknown>
 *     Runs the named command with a JSON argument object (always an object; {} when there are none).
 *     Fulfils with the command's decoded JSON answer (null for commands that answer nothing).
 *     Rejects with the command's error object {kind, message}, or with a text for the bridge's own
 *     refusals ("Command {} not found", "invalid args `{}` for command `{}`: {}"). An answer whose
 *     text is word for word the command's last is that answer's very value again: the page never
 *     changes an answer, and never counts on a new one to draw.
 *
 *   listen(event: string, handler: (event: {event: string, payload: unknown}) => void): Promise<() => void>
 *     Calls `handler` with each event, its decoded JSON payload under `payload`; fulfils with the
 *     function that stops it. The one event is "pellix://update-progress" with the payload [had, total].
 *
 * Besides the 29 dashboard commands, the page invokes these operations of the window "main":
 *
 *   "plugin:window|minimize"         {}                                    -> null
 *   "plugin:window|toggle_maximize"  {}                                    -> null
 *   "plugin:window|close"            {}                                    -> null (the program hides the window)
 *   "plugin:window|start_dragging"   {}                                    -> null (sent on a primary-button press
 *                                                                                   in the title bar: move the window
 *                                                                                   with the pointer until release)
 *   "plugin:dialog|open"             {options: {directory: true, multiple: false, title: text}}
 *                                                                          -> the chosen folder's path, or null
 *   "plugin:opener|open_url"         {url: text}                           -> null
 */

export interface PellixBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __PELLIX__?: PellixBridge;
  }
}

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
