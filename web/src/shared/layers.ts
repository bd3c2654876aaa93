// The layers drawn over the page: the palette, dialogs and sheets, menus. They
// stack in the order they opened, and one Escape closes the topmost one only,
// wherever the focus is: inside the layer, or on the page itself, where a
// native dialog (a file chooser) leaves it when it returns. The key is marked
// handled (default prevented), and every other Escape handler (Settings, the
// shell) asks `hasOpenLayer` first, since they listen before this one does. A
// field that handles Escape itself (an inline editor) claims the key before it
// gets here; with no layer open the key passes on to the surface and the shell.
import { useEffect, useRef } from "react";

interface Layer {
  close(): void;
}

const stack: Layer[] = [];

/** Whether any layer is open over the page. */
export const hasOpenLayer = (): boolean => stack.length > 0;

// Bubble phase on the window: the last stop, after every element's own
// handler, so that a field inside a layer can still claim the key first.
function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || e.keyCode === 229) return;
  const top = stack[stack.length - 1];
  if (!top) return;
  e.preventDefault();
  top.close();
}

/** Puts a layer on top of the stack; answers the function that takes it off. */
export function openLayer(close: () => void): () => void {
  const layer: Layer = { close };
  if (stack.length === 0) window.addEventListener("keydown", onKeyDown);
  stack.push(layer);
  return () => {
    const at = stack.indexOf(layer);
    if (at < 0) return;
    stack.splice(at, 1);
    if (stack.length === 0) window.removeEventListener("keydown", onKeyDown);
  };
}

/**
 * Keeps a layer on the stack while the component is mounted and `open` is
 * true; Escape calls the latest `close` given.
 */
export function useLayer(close: () => void, open = true): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => (open ? openLayer(() => latest.current()) : undefined), [open]);
}
