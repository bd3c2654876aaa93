// A table that never runs past its card and never breaks a word: while the
// card is at least as wide as the table's columns need (each column as wide
// as its longest word), it is drawn as a table; when the card is narrower,
// each row is drawn as a block of its cells, each cell under the label of its
// column. The choice is measured, not guessed from a breakpoint, because what
// a table needs depends on its values.
import { type ComponentPropsWithoutRef, useLayoutEffect, useRef } from "react";
import "./table.css";

export interface FitTableProps extends ComponentPropsWithoutRef<"table"> {
  /** A class for the frame around the table (the table takes `className`). */
  frameClassName?: string;
}

// A stacked table is no longer drawn as one, so its cells say what they are.
const ROLES: [string, string][] = [
  [":scope > :is(thead, tbody, tfoot)", "rowgroup"],
  [":scope > :is(thead, tbody, tfoot) > tr", "row"],
  [":scope > thead > tr > th", "columnheader"],
  [":scope > :is(tbody, tfoot) > tr > th", "rowheader"],
  [":scope > :is(tbody, tfoot) > tr > td", "cell"],
];

/** Each body cell's column label, for the stacked form, and the roles a stacked table keeps. */
function label(table: HTMLTableElement) {
  table.setAttribute("role", "table");
  for (const [selector, role] of ROLES) for (const el of table.querySelectorAll(selector)) el.setAttribute("role", role);
  const head = table.tHead?.rows[table.tHead.rows.length - 1];
  const names = head ? [...head.cells].map((c) => (c.textContent ?? "").trim()) : [];
  for (const body of [...table.tBodies, ...(table.tFoot ? [table.tFoot] : [])]) {
    for (const row of body.rows) {
      [...row.cells].forEach((cell, i) => {
        const name = names[i];
        if (name) cell.setAttribute("data-label", name);
        else cell.removeAttribute("data-label");
      });
    }
  }
}

/** Draws the table as a table if it fits its frame, else stacked. */
function fit(frame: HTMLDivElement, table: HTMLTableElement) {
  frame.removeAttribute("data-stacked");
  // Read with the table drawn as one: its width is at least what its columns need.
  if (table.getBoundingClientRect().width > frame.clientWidth + 0.5) frame.setAttribute("data-stacked", "");
}

export function FitTable({ frameClassName, children, ...table }: FitTableProps) {
  const frame = useRef<HTMLDivElement>(null);
  const gauge = useRef<HTMLSpanElement>(null);
  const body = useRef<HTMLTableElement>(null);

  // After every render: the rows may have changed what the table needs.
  useLayoutEffect(() => {
    if (!frame.current || !body.current) return;
    label(body.current);
    fit(frame.current, body.current);
  });

  useLayoutEffect(() => {
    const f = frame.current;
    const t = body.current;
    if (!f || !t || !gauge.current || typeof ResizeObserver === "undefined") return;
    // The gauge is as wide as the frame and never changes with the table, and
    // the fit waits for the next frame, so a fit never notifies its own watcher.
    let pending = 0;
    const watch = new ResizeObserver(() => {
      cancelAnimationFrame(pending);
      pending = requestAnimationFrame(() => fit(f, t));
    });
    watch.observe(gauge.current);
    watch.observe(t);
    return () => {
      cancelAnimationFrame(pending);
      watch.disconnect();
    };
  }, []);

  return (
    <div ref={frame} className={frameClassName ? `fit-table ${frameClassName}` : "fit-table"}>
      <span ref={gauge} className="fit-table__gauge" aria-hidden="true" />
      <table ref={body} {...table}>
        {children}
      </table>
    </div>
  );
}
