// The IPO pages' read-cache keys and the reads behind them.
import { callChecked } from "../../../shell/bridge";
import { CandidatesAnswer, IpoStateAnswer, SavedListAnswer } from "./answers";

export const IPO_KEYS = {
  current: ["ipo", "current"],
  list: ["ipo", "list"],
  state: (offeringId: string) => ["ipo", "state", offeringId] as const,
} as const;

/** How long the current public issues are kept before the page reads them again. */
export const CURRENT_KEPT_MS = 60_000;

export const readCurrent = async (signal?: AbortSignal) => (await callChecked(CandidatesAnswer, "ipo.current", { signal })).data;

export const readSavedList = async (signal?: AbortSignal) => (await callChecked(SavedListAnswer, "ipo.list", { signal })).data;

export const readIpoState = async (offeringId: string, signal?: AbortSignal) =>
  (await callChecked(IpoStateAnswer, "ipo.state", { query: { offering_id: offeringId }, signal })).data;
