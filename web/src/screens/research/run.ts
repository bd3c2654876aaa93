// The stock research run's own parts: the turn step that asks the core for
// one turn of research.advance, and the cursor watch that re-reads the
// subject only when the dossier moved.
import { callChecked } from "../../shell/bridge";
import { AdvanceAnswer, CursorAnswer, refusalText } from "./api/answers";
import type { TurnOutcome, TurnStep } from "./kit/runEngine";

export const WORKER_FAILED_TEXT = "The isolated research worker failed.";
export const NEEDS_EVIDENCE_TEXT = "This stage needs operator-supplied evidence before it can continue.";
export const NO_NEXT_STEP_TEXT = "The core returned no valid next step for this research run.";

type Advance = {
  ok?: boolean | null;
  detail?: string | null;
  error_code?: string | null;
  next_action?: string | null;
  next_stage?: string | null;
  stage?: unknown;
};

/** What one research.advance answer means for the run. */
export function readAdvance(answer: Advance): TurnOutcome {
  if (answer.ok !== true) return { kind: "error", text: refusalText(answer, WORKER_FAILED_TEXT) };
  const stage = answer.next_stage || (typeof answer.stage === "string" ? answer.stage : null);
  switch (answer.next_action) {
    case "audit":
      return { kind: "audit", stage };
    case "done":
      return { kind: "done", stage };
    case "stage":
      return { kind: "continue", stage };
    case "wait_for_input":
      return { kind: "error", text: NEEDS_EVIDENCE_TEXT, stage, inputsStale: true };
    default:
      return { kind: "error", text: NO_NEXT_STEP_TEXT, stage };
  }
}

/** One turn of a stock run: research.advance {subject, dossier_id}. */
export const stockTurn: TurnStep = async ({ subject, dossierId, requestId, signal }) => {
  const answer = await callChecked(AdvanceAnswer, "research.advance", {
    body: { subject, dossier_id: dossierId },
    requestId,
    signal,
  });
  return readAdvance(answer.data);
};

/** The members of a dossier whose change means the subject must be read again. */
export function cursorKey(dossier: Record<string, unknown> | null | undefined): string {
  if (!dossier) return "";
  return JSON.stringify(["id", "revision", "stage_cursor", "status", "updated_ts"].map((k) => dossier[k] ?? null));
}

/**
 * A cursor poll: reads research.state {subject, detail "cursor"} and calls
 * `reread` only when the dossier's key differs from the previous poll's.
 */
export function createCursorWatch(subject: string, reread: () => Promise<unknown> | void) {
  let last: string | null = null;
  return async () => {
    const answer = await callChecked(CursorAnswer, "research.state", { query: { subject, detail: "cursor" } });
    const key = cursorKey(answer.data.dossier);
    if (last !== null && key === last) return;
    const first = last === null;
    last = key;
    // The first poll only learns the starting point: the view read the subject when the run began.
    if (!first) await reread();
  };
}
