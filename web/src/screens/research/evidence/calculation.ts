// One calculation's life: sent, answered (a result or a refusal) or failed.
// An earlier answer stays on screen while the next is computed and when it
// fails; only choosing another calculator drops it.
import { resultRows } from "./calculators";

export interface CalculationOutcome {
  refused: boolean;
  lines: string[];
  rows: [string, string][];
}

export interface CalculationState {
  busy: boolean;
  problem: string | null;
  outcome: CalculationOutcome | null;
}

export type CalculationEvent =
  | { type: "start" }
  | { type: "answered"; outcome: CalculationOutcome }
  | { type: "failed"; text: string }
  | { type: "choose" };

export const IDLE_CALCULATION: CalculationState = { busy: false, problem: null, outcome: null };

export function calculationStep(state: CalculationState, event: CalculationEvent): CalculationState {
  switch (event.type) {
    case "start":
      return { ...state, busy: true, problem: null };
    case "answered":
      return { ...state, busy: false, outcome: event.outcome };
    case "failed":
      return { ...state, busy: false, problem: event.text };
    case "choose":
      return { ...state, outcome: null };
  }
}

/** The core's answer as shown: its detail and note lines (blank ones dropped) and the result rows. */
export function outcomeOf(answer: { refused: boolean; data: unknown }): CalculationOutcome {
  const data = answer.data as Record<string, unknown> & { detail?: string | null; note?: string | null };
  return {
    refused: answer.refused,
    lines: [data.detail, data.note].filter((l): l is string => typeof l === "string" && l.trim() !== ""),
    rows: resultRows(data),
  };
}
