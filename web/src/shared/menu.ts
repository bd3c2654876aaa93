// A popup menu's life. Escape closes it while it is the topmost layer on
// screen, and gives the focus back to its button; so does a choice. It also
// closes, leaving the focus where it went, when the focus leaves it, when a
// press lands outside it, and when the surface that holds it is hidden (tabs
// stay mounted while another is shown, and a menu left open there would sit
// on the layer stack out of sight) or, for one drawn in the toolbar, when
// another surface is shown under it.
import { type FocusEvent, type RefObject, useContext, useEffect, useRef, useState } from "react";
import { SurfaceShown, useLayer } from "./layers";

/**
 * Dismisses an open layer when a press lands outside `root` or the surface
 * around it is hidden. A layer drawn outside the surfaces but speaking of the
 * one shown (the toolbar's status popover) names it as `surface`: showing
 * another one dismisses it too.
 */
export function useDismiss(open: boolean, root: RefObject<HTMLElement | null>, dismiss: () => void, surface?: string): void {
  const shown = useContext(SurfaceShown);
  const latest = useRef(dismiss);
  latest.current = dismiss;
  useEffect(() => {
    if (open && !shown) latest.current();
  }, [open, shown]);
  const openedOn = useRef(surface);
  useEffect(() => {
    if (open && openedOn.current !== surface) latest.current();
    openedOn.current = surface;
  }, [open, surface]);
  useEffect(() => {
    if (!open) return;
    const press = (e: Event) => {
      if (!root.current?.contains(e.target as Node | null)) latest.current();
    };
    // Capture: a control that stops the press still closes the menu.
    document.addEventListener("pointerdown", press, true);
    return () => document.removeEventListener("pointerdown", press, true);
  }, [open, root]);
}

/** An onBlur handler that dismisses when the focus goes outside the element listened on. */
export const whenFocusLeaves = (dismiss: () => void) => (e: FocusEvent<HTMLElement>) => {
  if (!e.currentTarget.contains(e.relatedTarget as Node | null)) dismiss();
};

/**
 * A menu button's state: `root` holds the button and the list, `list` the
 * items (the first enabled one takes the focus on opening), `button` the
 * button the focus returns to; `surface` as for useDismiss.
 */
export function useMenu(surface?: string) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (open) list.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const dismiss = () => setOpen(false);
  useLayer(close, open, list);
  useDismiss(open, root, dismiss, surface);
  return { open, toggle: () => setOpen((o) => !o), close, root, list, button, onBlur: whenFocusLeaves(dismiss) };
}
