// Pieces the settings panes and the desk's sheets share: the section card, the
// outcome note, the switch, the row menu, the modal dialog and the actions'
// bookkeeping.
import { type ReactNode, useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { useUi } from "../shell/store";
import { useShownWhenSaid } from "./kit/reveal";
import { holdPageBehind, useLayer } from "./layers";
import { useMenu } from "./menu";
import { failureText } from "./schemas";
import "./parts.css";

export type { Outcome } from "./kit/actions";
import type { Outcome } from "./kit/actions";

export function Section({ title, note, children, testId }: { title: string; note?: ReactNode; children: ReactNode; testId?: string }) {
  const id = useId();
  return (
    <section className="settings-card" aria-labelledby={id} data-testid={testId}>
      <h3 id={id} className="settings-card__title">
        {title}
      </h3>
      {note && <p className="muted settings-card__note">{note}</p>}
      {children}
    </section>
  );
}

/**
 * An action's outcome; each new one scrolls into view, since its button may
 * be far from it, and is drawn as a new line that lights up as it comes, so
 * one that reads as the last (the same import run again) is seen to be new.
 */
export function OutcomeNote({ outcome }: { outcome: Outcome | null }) {
  const ref = useShownWhenSaid<HTMLParagraphElement>(outcome);
  const said = useRef<{ outcome: Outcome | null; count: number }>({ outcome: null, count: 0 });
  if (said.current.outcome !== outcome) said.current = { outcome, count: said.current.count + 1 };
  if (!outcome) return null;
  return outcome.ok ? (
    <p key={said.current.count} ref={ref} className="settings-note outcome-note" role="status">
      {outcome.text}
    </p>
  ) : (
    <p key={said.current.count} ref={ref} className="settings-note settings-note--alert outcome-note" role="alert">
      {outcome.text}
    </p>
  );
}

export function Switch({ label, on, disabled, onChange }: { label: string; on: boolean; disabled?: boolean; onChange(on: boolean): void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`switch${on ? " switch--on" : ""}`}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="switch__knob" aria-hidden="true" />
    </button>
  );
}

export interface MenuItem {
  label: string;
  disabled?: boolean;
  run(): void;
}

/**
 * A "…" button with its list of actions; Escape, a choice, the focus leaving
 * it, a press outside it or its surface being hidden closes it.
 */
export function RowMenu({ label, items }: { label: string; items: readonly MenuItem[] }) {
  const menu = useMenu();
  return (
    <div ref={menu.root} className="row-menu" onBlur={menu.onBlur}>
      <button ref={menu.button} type="button" aria-haspopup="menu" aria-expanded={menu.open} aria-label={label} onClick={menu.toggle}>
        …
      </button>
      {menu.open && (
        <div
          ref={menu.list}
          className="row-menu__list"
          role="menu"
          aria-label={label}
        >
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              disabled={item.disabled}
              onClick={() => {
                // The menu button takes the focus back first, so that a
                // dialog the item opens returns it there when it closes.
                menu.close();
                item.run();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** Where a steady dialog's top opens, and how low its foot may reach, as parts of the window's height. */
const STEADY_TOP = 0.06;
const STEADY_FOOT = 0.94;

/**
 * Keeps an open dialog's top and foot where they were first drawn as its
 * content grows and shrinks. It opens near the window's top, as tall as what
 * it holds then (no room kept empty for what may come), and keeps that
 * height: a result or an error that appears later is scrolled to inside it,
 * between its stuck title and action row, and moves nothing under the
 * pointer. It moves up only as far as it must to stay in the window (a
 * window made smaller).
 */
function useSteadyTop(box: { current: HTMLElement | null }, steady: boolean | "grow"): void {
  useLayoutEffect(() => {
    const el = box.current;
    if (!steady || !el) return;
    // The height it opens at, within the style sheet's cap (88% of the window);
    // a dialog whose result comes below the control that asks for it ("grow")
    // lengthens downwards instead, that control staying under the pointer, and
    // is never shorter than it opened (what it held going away moves nothing
    // up). A floor over the cap would push its foot out of the window: the
    // cap bounds it too.
    if (steady !== "grow") el.style.height = `${el.offsetHeight}px`;
    else el.style.minHeight = `min(${el.offsetHeight}px, 88vh)`;
    let top: number | null = null;
    const place = () => {
      const room = window.innerHeight;
      const height = el.offsetHeight;
      top = Math.max(0, Math.min(top ?? Math.min((room - height) / 2, room * STEADY_TOP), room * STEADY_FOOT - height));
      el.style.marginTop = `${top}px`;
    };
    place();
    window.addEventListener("resize", place);
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    watch?.observe(el);
    return () => {
      window.removeEventListener("resize", place);
      watch?.disconnect();
    };
  }, [box, steady]);
}

/**
 * A modal dialog: the focus moves into it and stays there, Escape closes it
 * (when it is the topmost layer, wherever the focus is), and the focus
 * returns to where it was.
 */
export function Dialog({
  title,
  onClose,
  children,
  wide,
  className,
  steady = false,
}: {
  title: string;
  onClose(): void;
  children: ReactNode;
  wide?: boolean;
  className?: string;
  /**
   * Content that changes under the pointer while open: the dialog's top stays
   * put (a centred one would slide), and its height too (what comes later
   * scrolls inside it), or, with "grow", it lengthens downwards (a list of
   * suggestions below its field, a result below its button).
   */
  steady?: boolean | "grow";
}) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  useSteadyTop(box, steady);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("input:not(:disabled), textarea, select, button:not(:disabled)");
    (first ?? box.current)?.focus();
    return () => before?.focus?.();
  }, []);
  useLayer(onClose, true, box);
  useLayoutEffect(() => (box.current ? holdPageBehind(box.current) : undefined), []);
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "Tab" || !box.current) return;
    const focusable = [...box.current.querySelectorAll<HTMLElement>("input:not(:disabled), textarea:not(:disabled), select:not(:disabled), button:not(:disabled), summary, a[href]")];
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (!first || !last) return;
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div className={`dialog-scrim${steady ? " dialog-scrim--steady" : ""}`}>
      <div
        ref={box}
        className={`dialog${wide ? " dialog--wide" : ""}${className ? ` ${className}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <h2 id={id} className="dialog__title">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}

/** "Copy" that reads "Copied" for a while after a copy. */
export function CopyButton({ text, label, ms, copy }: { text: string; label?: string; ms: number; copy(text: string): Promise<void> }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), ms);
    return () => clearTimeout(timer);
  }, [copied, ms]);
  return (
    <button type="button" aria-label={label} onClick={() => void copy(text).then(() => setCopied(true), () => {})}>
      {copied ? "Copied" : "Copy"}
    </button>
  );
}

export { useActions } from "./kit/actions";

export const useConnected = () => useUi((s) => s.conn === "connected");

export function OfflineNote({ text = "Core offline" }: { text?: string }) {
  return <p className="muted settings-offline">{text}</p>;
}

/** A failure shown where it happened; nothing when there is none. */
export function ErrorText({ text }: { text: string | null }) {
  const ref = useShownWhenSaid<HTMLParagraphElement>(text);
  if (!text) return null;
  return (
    <p ref={ref} className="error" role="alert">
      {text}
    </p>
  );
}

/** A dialog's foot: "Cancel" first, the dialog's own action after it. */
export function DialogButtons({ onCancel, cancelLabel = "Cancel", children }: { onCancel(): void; cancelLabel?: string; children: ReactNode }) {
  return (
    <div className="row row--spread dialog__actions">
      <button type="button" onClick={onCancel}>
        {cancelLabel}
      </button>
      {children}
    </div>
  );
}

/** A question before an action that cannot be taken back. */
export function ConfirmDialog({
  title,
  body,
  action,
  tone = "danger",
  onCancel,
  onConfirm,
}: {
  title: string;
  body: ReactNode;
  action: string;
  tone?: "danger" | "primary";
  onCancel(): void;
  onConfirm(): void;
}) {
  return (
    <Dialog title={title} onClose={onCancel}>
      <p>{body}</p>
      <DialogButtons onCancel={onCancel}>
        <button type="button" className={`button--${tone}`} onClick={onConfirm}>
          {action}
        </button>
      </DialogButtons>
    </Dialog>
  );
}
