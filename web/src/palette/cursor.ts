// The palette's typed query and highlighted row, as one pure transition:
// typing starts again at the first match; the arrows move within the
// matches and stop at either end; the pointer highlights the row it is over.
// The highlight is kept as chosen and read through `highlighted`, which
// holds it inside a list that may have shrunk since.

export interface CursorState {
  readonly query: string;
  readonly highlight: number;
}

export type CursorEvent =
  | { type: "typed"; query: string }
  | { type: "moved"; by: 1 | -1; count: number }
  | { type: "pointed"; index: number };

export const CURSOR_START: CursorState = { query: "", highlight: 0 };

/** The row highlighted among `count` matches: the chosen one, or the last when fewer are shown. */
export const highlighted = (s: CursorState, count: number): number => Math.min(s.highlight, Math.max(0, count - 1));

export function moveCursor(s: CursorState, event: CursorEvent): CursorState {
  switch (event.type) {
    case "typed":
      return { query: event.query, highlight: 0 };
    case "moved": {
      const next = Math.max(0, Math.min(event.count - 1, highlighted(s, event.count) + event.by));
      return next === s.highlight ? s : { ...s, highlight: next };
    }
    case "pointed":
      return event.index === s.highlight ? s : { ...s, highlight: event.index };
  }
}
