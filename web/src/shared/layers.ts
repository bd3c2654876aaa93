// The layers drawn over the page: the palette, dialogs and sheets, menus and
// popovers. They stack in the order they opened, and one Escape closes the
// topmost one that is on screen, wherever the focus is: inside the layer, or
// on the page itself, where a native dialog (a file chooser) leaves it when it
// returns. A layer on a surface the user left (tabs stay mounted, hidden and
// inert) takes no Escape: the key goes to what is shown. The key is marked
// handled (default prevented), and every other Escape handler (Settings, the
// shell) asks `hasOpenLayer` first, since they listen before this one does. A
// field that handles Escape itself (an inline editor) claims the key before it
// gets here; with no layer on screen the key passes on to the surface and the
// shell.
import { type RefObject, createContext, useEffect, useRef } from "react";

interface Layer {
  close(): void;
  element: RefObject<HTMLElement | null>;
}

const stack: Layer[] = [];

/** Drawn: in the document, and in no hidden or inert part of it. */
const onScreen = (layer: Layer): boolean => {
  const el = layer.element.current;
  return el !== null && el.isConnected && el.closest("[hidden], [inert]") === null;
};

function topmostShown(): Layer | undefined {
  for (let i = stack.length - 1; i >= 0; i--) if (onScreen(stack[i] as Layer)) return stack[i];
  return undefined;
}

/** Whether any layer is open, and on screen, over the page. */
export const hasOpenLayer = (): boolean => topmostShown() !== undefined;

/** The box of the topmost layer on screen, if any. */
export const topmostLayerElement = (): HTMLElement | null => topmostShown()?.element.current ?? null;

const watchers = new Set<() => void>();

/** Calls `changed` whenever a layer opens or closes; answers the function that stops it. */
export function onLayersChange(changed: () => void): () => void {
  watchers.add(changed);
  return () => watchers.delete(changed);
}

const tell = () => {
  for (const w of [...watchers]) w();
};

// Bubble phase on the window: the last stop, after every element's own
// handler, so that a field inside a layer can still claim the key first.
function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || e.keyCode === 229) return;
  const top = topmostShown();
  if (!top) return;
  e.preventDefault();
  top.close();
}

/**
 * Puts a layer on top of the stack; `element` is the layer's own box, which
 * says whether it is on screen. Answers the function that takes it off.
 */
export function openLayer(close: () => void, element: RefObject<HTMLElement | null>): () => void {
  const layer: Layer = { close, element };
  if (stack.length === 0) window.addEventListener("keydown", onKeyDown);
  stack.push(layer);
  tell();
  return () => {
    const at = stack.indexOf(layer);
    if (at < 0) return;
    stack.splice(at, 1);
    if (stack.length === 0) window.removeEventListener("keydown", onKeyDown);
    tell();
  };
}

/**
 * Keeps a layer on the stack while the component is mounted and `open` is
 * true; Escape calls the latest `close` given while `element` is on screen.
 */
export function useLayer(close: () => void, open: boolean, element: RefObject<HTMLElement | null>): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => (open ? openLayer(() => latest.current(), element) : undefined), [open, element]);
}

/**
 * Whether the surface around is the one shown: a desk tab or the news column
 * says so for what it holds, and its menus close when it is hidden.
 */
export const SurfaceShown = createContext(true);

/** The class that stops a box behind a modal layer from scrolling. */
export const BEHIND_MODAL_CLASS = "behind-modal";

/**
 * While a modal layer is open, no box of the page behind it scrolls: each
 * one that could is made overflow-hidden (its scroll offset kept), so that
 * the engine draws no scroll bar of it, not even an overlay one painted above
 * positioned content, over the layer and its backdrop. A layer opened over
 * another holds the lower one's boxes too. Answers the function that lets
 * go of the boxes this call held.
 */
export function holdPageBehind(layer: HTMLElement): () => void {
  const doc = layer.ownerDocument;
  const view = doc.defaultView;
  if (!view) return () => undefined;
  const held: Element[] = [];
  // The boxes that hold the layer are held too: it is fixed to the window,
  // and their scroll bars would be drawn over it just the same.
  const hold = () => {
    for (const el of doc.body.querySelectorAll("*")) {
      if (layer.contains(el) || el.classList.contains(BEHIND_MODAL_CLASS)) continue;
      const s = view.getComputedStyle(el);
      if (!/auto|scroll/.test(`${s.overflowX} ${s.overflowY}`)) continue;
      el.classList.add(BEHIND_MODAL_CLASS);
      held.push(el);
    }
  };
  hold();
  // A box the page behind draws or makes scrollable while the layer is open
  // (a dossier opened as its brief dialog shows) is held as it comes.
  const watch = new view.MutationObserver((records) => {
    if (records.some((r) => !layer.contains(r.target))) hold();
  });
  watch.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "style"] });
  return () => {
    watch.disconnect();
    for (const el of held) el.classList.remove(BEHIND_MODAL_CLASS);
  };
}
