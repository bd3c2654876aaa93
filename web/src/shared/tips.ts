// Tips: every control that explains itself carries `data-tip` (not `title`,
// whose tip the window draws and keeps after the control is gone, renamed or
// covered). One tip, drawn by the page, follows the pointer's or the
// keyboard's control: it reads the control's current text each time it is
// drawn, and is hidden when the control leaves the page or is hidden, when
// it opens something (a menu, popover or dialog: `aria-expanded`), and when
// a layer (dialog, sheet, menu, popover, palette) lies over the control. It
// stands beside its control, at the nearest place touching it that covers no
// other control (below, above, left, right). It is drawn below every layer, and beside voice's column, never over it;
// it is placed again when it or its control changes size (a zoom). Escape
// puts it away until the user moves to another control, and a focus a
// closing layer gives back brings none.
import { hasOpenLayer, onLayersChange, topmostLayerElement } from "./layers";
import "./parts.css";

export const TIP_ATTRIBUTE = "data-tip";
/** Marks a box that lies over the page (voice's column): the tip of a control outside it keeps clear of it. */
export const TIP_CLEAR_ATTRIBUTE = "data-tip-clear";
const TIP_ID = "page-tip";
/** How long the pointer rests on a control before its tip shows. */
export const TIP_DELAY_MS = 450;
const GAP = 6;

/**
 * What a tip keeps clear of where it can: the page's controls and the boxes
 * that explain themselves (a meter, a badge with a tip).
 */
const KEEP_CLEAR =
  "button, input, select, textarea, a[href], summary, [role='meter'], [role='tab'], [tabindex]:not([tabindex='-1']), [data-tip]";

/** A box's extent along the tip's row. */
export interface Span {
  left: number;
  right: number;
}

/**
 * Where along one row a tip `width` wide goes, between `min` and `max`: the
 * place nearest `want` that keeps `gap` clear of every span in `blocks`, or
 * null when the row has no such room.
 */
export function freeSpot(want: number, width: number, min: number, max: number, blocks: readonly Span[], gap: number): number | null {
  let best: number | null = null;
  const consider = (lo: number, hi: number) => {
    if (hi - lo < width) return;
    const x = Math.min(Math.max(want, lo), hi - width);
    if (best === null || Math.abs(x - want) < Math.abs(best - want)) best = x;
  };
  let from = min;
  for (const b of [...blocks].sort((a, c) => a.left - c.left)) {
    if (b.left - gap > from) consider(from, Math.min(b.left - gap, max));
    from = Math.max(from, b.right + gap);
    if (from >= max) return best;
  }
  consider(from, max);
  return best;
}

/** What the tip of `control` says now, or null when no tip may be drawn for it. */
export function tipText(control: Element | null): string | null {
  if (!control || !control.isConnected) return null;
  if (control.closest("[hidden], [inert], [aria-hidden='true']")) return null;
  if (control.getAttribute("aria-expanded") === "true") return null;
  if (hasOpenLayer()) {
    const top = topmostLayerElement();
    if (!top || !top.contains(control)) return null;
  }
  const text = control.getAttribute(TIP_ATTRIBUTE)?.trim();
  return text ? text : null;
}

/** The spread props of a control with a tip. */
export const tip = (text: string | undefined): { [TIP_ATTRIBUTE]?: string } => (text ? { [TIP_ATTRIBUTE]: text } : {});

const controlOf = (target: EventTarget | null): Element | null =>
  target instanceof Element ? target.closest(`[${TIP_ATTRIBUTE}]`) : null;

function focusVisible(el: Element): boolean {
  try {
    return el.matches(":focus-visible");
  } catch {
    return false;
  }
}

/**
 * Starts the page's one tip in `doc`: answers the function that stops it and
 * takes the tip away.
 */
export function startTips(doc: Document, delayMs = TIP_DELAY_MS): () => void {
  const view = doc.defaultView ?? window;
  const box = doc.createElement("div");
  box.id = TIP_ID;
  box.className = "page-tip";
  box.setAttribute("role", "tooltip");
  box.hidden = true;
  doc.body.appendChild(box);

  let control: Element | null = null;
  let shown = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let described = false;
  // Whether the last input was a key press (not a pointer press): a focus it
  // moves is the keyboard's, whether or not the engine matches
  // `:focus-visible` for it.
  let keyed = false;
  // The last key pressed: a focus that follows Escape is one a closing layer
  // gave back to its opener, not the user moving to the control.
  let lastKey = "";
  const byKeyboard = (el: Element) => keyed || focusVisible(el);
  // The control whose tip Escape put away: the engine's re-sent pointer
  // place and the delay bring it back no more, until the user moves to
  // another control.
  let dismissed: Element | null = null;

  // The window turns the web view's GPU compositing off, and then the view
  // does not paint a change made outside an input event (the delay's timer,
  // an observer) once placing the tip has forced a layout: the tip would be
  // drawn, moved or hidden in the page but not on the screen until the next
  // input. Asking for a frame makes the view paint it.
  let frame = 0;
  const present = () => {
    if (frame === 0)
      frame = view.requestAnimationFrame(() => {
        frame = 0;
      });
  };

  const undescribe = () => {
    if (described && control) control.removeAttribute("aria-describedby");
    described = false;
  };
  const hide = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    shown = false;
    if (!box.hidden) {
      box.hidden = true;
      present();
    }
    undescribe();
  };
  /** The right edge of a tip at `top`: the window's, or a box over the page beside that row. */
  const rightEdge = (el: Element, r: DOMRect, top: number, h: number) => {
    // A box over the page counts when it reaches right of the control's start
    // (beside it, or under it, as voice's card lies under the toolbar's
    // trailing controls).
    let right = view.innerWidth - GAP;
    for (const clear of doc.querySelectorAll(`[${TIP_CLEAR_ATTRIBUTE}]`)) {
      if (clear.closest("[hidden]")) continue;
      // Each part of such a box is a layer of its own: a control in one (voice's card) keeps its tip off the others (the orb's caption).
      for (const part of clear.children) {
        if (part.contains(el)) continue;
        const b = part.getBoundingClientRect();
        if (b.width > 0 && b.top < top + h && b.bottom > top && b.right > r.left) right = Math.min(right, b.left - GAP);
      }
    }
    return right;
  };
  /** The controls drawn across the row from `top` to `top + h`, outside `el`: within the topmost layer while one is open. */
  const blocksAcross = (el: Element, top: number, h: number): DOMRect[] => {
    const scope = hasOpenLayer() ? topmostLayerElement() : null;
    const spans: DOMRect[] = [];
    for (const other of doc.querySelectorAll(KEEP_CLEAR)) {
      if (other === box || el.contains(other) || other.contains(el)) continue;
      if (scope && !scope.contains(other)) continue;
      const b = other.getBoundingClientRect();
      if (b.width === 0 || b.height === 0 || b.top >= top + h || b.bottom <= top) continue;
      if (other.closest("[hidden], [inert]")) continue;
      spans.push(b);
    }
    return spans;
  };
  /** Whether a tip at `left`, `top` covers none of the controls around `el`. */
  const freeAt = (el: Element, left: number, top: number, w: number, h: number) =>
    blocksAcross(el, top, h).every((b) => b.right + GAP <= left || b.left - GAP >= left + w);
  const place = (el: Element) => {
    const r = el.getBoundingClientRect();
    const w = box.offsetWidth;
    const h = box.offsetHeight;
    const foot = view.innerHeight - GAP;
    // The places that touch the control, nearest first: below it, above it
    // (anywhere along its row from just past its left corner to just past
    // its right one, as near its left edge as may be), then on its left and
    // on its right (level with it). Of those inside the window and clear of
    // a box over the page, the first that covers no other control; where
    // every one covers one, the first of them: a tip stays beside its
    // control, never across the screen from it.
    type Spot = { top: number; left: number; free: boolean };
    const spots: Spot[] = [];
    const wanted = Math.max(GAP, r.left);
    for (const top of [r.bottom + GAP, r.top - GAP - h]) {
      if (top < GAP || top + h > foot) continue;
      const edge = rightEdge(el, r, top, h);
      const min = Math.max(GAP, r.left - GAP - w);
      const max = Math.min(edge, r.right + GAP + w);
      if (max - min < w) continue;
      const x = freeSpot(wanted, w, min, max, blocksAcross(el, top, h), GAP);
      spots.push(x !== null ? { top, left: x, free: true } : { top, left: Math.min(Math.max(wanted, min), max - w), free: false });
    }
    const level = Math.min(Math.max(GAP, r.top + (r.height - h) / 2), foot - h);
    for (const left of [r.left - GAP - w, r.right + GAP]) {
      if (left < GAP || left + w > rightEdge(el, r, level, h)) continue;
      spots.push({ top: level, left, free: freeAt(el, left, level, w, h) });
    }
    const spot = spots.find((p) => p.free) ?? spots[0];
    let top: number;
    let left: number;
    if (spot) ({ top, left } = spot);
    else {
      // No place beside it fits the window: below it, else above it, pulled inside the window.
      top = r.bottom + GAP + h <= foot ? r.bottom + GAP : Math.max(GAP, r.top - GAP - h);
      left = Math.max(GAP, Math.min(r.left, rightEdge(el, r, top, h) - w));
    }
    box.style.left = `${Math.round(left)}px`;
    box.style.top = `${Math.round(top)}px`;
    // Placed, the box may wrap or widen otherwise than measured (a font
    // arriving, a zoom): what is drawn is pulled back inside the window.
    const drawn = box.getBoundingClientRect();
    const dx = Math.min(0, view.innerWidth - GAP - drawn.right);
    const dy = Math.min(0, view.innerHeight - GAP - drawn.bottom);
    if (dx < 0) box.style.left = `${Math.round(Math.max(GAP, left + dx))}px`;
    if (dy < 0) box.style.top = `${Math.round(Math.max(GAP, top + dy))}px`;
  };
  /** Draws, redraws or hides the tip for the current control as it is now. */
  const refresh = () => {
    if (!shown) return;
    const text = tipText(control);
    if (text === null || !control) {
      hide();
      control = null;
      return;
    }
    if (box.textContent !== text) box.textContent = text;
    box.hidden = false;
    if (!control.hasAttribute("aria-describedby")) {
      control.setAttribute("aria-describedby", TIP_ID);
      described = true;
    }
    place(control);
    present();
  };
  // A shown tip that changes size (the interface zooms, a font arrives), or
  // whose control does (the toolbar grows with the zoom), is placed again:
  // no scroll, resize or mutation says so.
  const resized = typeof view.ResizeObserver === "function" ? new view.ResizeObserver(refresh) : null;
  const watchSizes = (el: Element | null) => {
    if (!resized) return;
    resized.disconnect();
    resized.observe(box);
    if (el) resized.observe(el);
  };
  const aim = (el: Element | null, wait: number) => {
    if (el === control && (shown || timer !== null)) return;
    hide();
    control = el;
    watchSizes(el);
    if (!el) return;
    if (el === dismissed) return;
    dismissed = null;
    timer = setTimeout(() => {
      timer = null;
      shown = true;
      refresh();
    }, wait);
  };

  /** The focused control whose tip a key press brought up: pointer events over no control leave it. */
  const heldByKeyboard = () => control !== null && doc.activeElement === control && byKeyboard(control);
  const onOver = (e: Event) => {
    const el = controlOf(e.target);
    // The web view re-sends a resting pointer's place after the page moves
    // under it; over no control, that takes no keyboard tip away.
    if (!el && heldByKeyboard()) return;
    if (el !== control || !shown) aim(el, delayMs);
  };
  // Each move says where the pointer is now, whatever order the over and out
  // events of a quick move came in.
  const onMove = (e: Event) => {
    const el = controlOf(e.target);
    if (el === control || (!el && heldByKeyboard())) return;
    aim(el, delayMs);
  };
  const onOut = (e: Event) => {
    const to = (e as MouseEvent).relatedTarget;
    if (control && to instanceof Node && control.contains(to)) return;
    if (heldByKeyboard()) return;
    aim(null, 0);
  };
  const onFocusIn = (e: Event) => {
    const el = controlOf(e.target);
    if (lastKey === "Escape") return;
    if (el && el === e.target && byKeyboard(el)) aim(el, delayMs);
  };
  const onFocusOut = (e: Event) => {
    if (e.target === control) aim(null, 0);
  };
  const onKey = (e: KeyboardEvent) => {
    keyed = true;
    lastKey = e.key;
    if (e.key === "Escape" && control && (shown || timer !== null)) {
      dismissed = control;
      hide();
    }
  };
  const onPress = () => {
    keyed = false;
    lastKey = "";
  };
  const listeners: readonly (readonly [EventTarget, string, (e: never) => void, boolean])[] = [
    // Mouse events as well as pointer events: a pointer moved by the window
    // system (not by a device the engine tracks) may send the mouse ones only.
    // The second of a pair finds the control already aimed at.
    [doc, "pointerover", onOver, false],
    [doc, "pointerout", onOut, false],
    [doc, "mouseover", onOver, false],
    [doc, "mouseout", onOut, false],
    [doc, "mousemove", onMove, false],
    [doc, "pointerdown", onPress, true],
    [doc, "mousedown", onPress, true],
    [doc, "focusin", onFocusIn, false],
    [doc, "focusout", onFocusOut, false],
    [doc, "keydown", onKey, true],
    [view, "scroll", refresh, true],
    [view, "resize", refresh, false],
  ];
  for (const [target, type, listener, capture] of listeners) target.addEventListener(type, listener as EventListener, capture);
  // A control that goes, is hidden, changes its text or opens something.
  const watch = new MutationObserver(refresh);
  watch.observe(doc.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: [TIP_ATTRIBUTE, "aria-expanded", "hidden", "inert", "aria-hidden"],
  });
  const unlayers = onLayersChange(refresh);
  return () => {
    hide();
    if (frame !== 0) view.cancelAnimationFrame(frame);
    frame = 0;
    watch.disconnect();
    resized?.disconnect();
    unlayers();
    for (const [target, type, listener, capture] of listeners) target.removeEventListener(type, listener as EventListener, capture);
    box.remove();
  };
}
