// What a part of the interface store gives the whole: its fields with their
// start values, its actions, the fields it keeps across launches with the
// check that reads each back, and what a sign-out resets. Every part writes
// through the one store, so an action may touch another part's fields where
// one user step changes both (choosing the market tab clears its "new" mark).
import type { StoreApi } from "zustand";
import type { UiFields, UiState } from "../store";

export type SetUi = StoreApi<UiState>["setState"];
export type GetUi = StoreApi<UiState>["getState"];

/** A saved record as read from storage: anything, field by field. */
export type Saved = Readonly<Record<string, unknown>>;

export interface SlicePersistence<K extends keyof UiFields> {
  /** The fields this part writes into the saved record. */
  readonly fields: readonly K[];
  /** Each saved field checked on its own; a field that fails its check takes its start value. */
  read(saved: Saved): Partial<UiFields>;
}

export const nonBlank = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);
