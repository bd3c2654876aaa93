// The activity list's page state as one pure step, so a read's outcome moves
// rows, "more", "failed" and "busy" together rather than in four setters.
import { mergeOlder } from "./model";
import type { Transaction } from "./api/schemas";

/** A page this long may have more behind it; a shorter one is the last. */
export const ACTIVITY_PAGE = 100;

export interface ActivityState {
  /** null until the first page has answered. */
  rows: Transaction[] | null;
  more: boolean;
  failed: boolean;
  busy: boolean;
}

export type ActivityEvent =
  | { type: "reading" }
  | { type: "first"; page: Transaction[] }
  | { type: "older"; page: Transaction[] }
  | { type: "failed" };

export const ACTIVITY_START: ActivityState = { rows: null, more: false, failed: false, busy: false };

export function activityStep(state: ActivityState, event: ActivityEvent): ActivityState {
  switch (event.type) {
    case "reading":
      return { ...state, busy: true };
    case "first":
      return { rows: event.page, more: event.page.length >= ACTIVITY_PAGE, failed: false, busy: false };
    case "older":
      // A failure of an earlier older page stays shown until the first page reads again.
      return { ...state, rows: mergeOlder(state.rows ?? [], event.page), more: event.page.length >= ACTIVITY_PAGE, busy: false };
    case "failed":
      return { ...state, failed: true, busy: false };
  }
}
