/*
 * The web view's own right-click menu (back, refresh, save as, print) would give the window away as
 * a browser and offer refresh as a way to throw the page's state away; text fields keep theirs,
 * which holds only cut, copy and paste.
 */

export function keepsNativeMenu(tagName: string, editable: boolean): boolean {
  const tag = tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || editable;
}

function keepsMenuFrom(target: EventTarget | null): boolean {
  for (let node = target as Element | null; node; node = node.parentElement) {
    if (!(node instanceof Element)) continue;
    const editable = node instanceof HTMLElement && node.getAttribute("contenteditable") === "true";
    if (keepsNativeMenu(node.tagName, editable)) return true;
  }
  return false;
}

/** One listener on the document, after the view library's own, so the page's menus open first. */
export function suppressNativeContextMenu(doc: Document = document): () => void {
  const listener = (event: MouseEvent) => {
    if (!keepsMenuFrom(event.target)) event.preventDefault();
  };
  doc.addEventListener("contextmenu", listener);
  return () => doc.removeEventListener("contextmenu", listener);
}
