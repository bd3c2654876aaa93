// The desk's read-cache keys and the reads behind them.
import type { QueryClient } from "@tanstack/react-query";
import { callChecked } from "../../../shell/bridge";
import { CapabilityAnswer, InputsAnswer, ListAnswer, SubjectAnswer } from "./answers";

export const RESEARCH_KEYS = {
  list: ["research", "list"],
  subject: (subject: string) => ["research", "subject", subject] as const,
  inputs: ["research", "inputs"],
  capability: ["providers.capability"],
  overview: ["portfolio", "overview"],
} as const;

export const FIVE_MINUTES = 5 * 60_000;
/** Pending evidence requests are read again this often while shown. */
export const INPUTS_POLL_MS = 30_000;

export const readList = async (signal?: AbortSignal) => (await callChecked(ListAnswer, "research.state", { signal })).data;

export const readSubject = async (subject: string, signal?: AbortSignal) =>
  (await callChecked(SubjectAnswer, "research.state", { query: { subject }, signal })).data;

export const readInputs = async (signal?: AbortSignal) => (await callChecked(InputsAnswer, "research.inputs", { signal })).data;

export const readCapability = async (signal?: AbortSignal) =>
  (await callChecked(CapabilityAnswer, "providers.capability", { signal })).data;

/** How many requests a pending-inputs answer holds; a refusal counts none. */
export const pendingCount = (answer: { ok?: boolean | null; inputs?: unknown[] | null } | undefined) =>
  answer && answer.ok !== false ? (answer.inputs?.length ?? 0) : 0;

/** After a sheet closes: the open dossier (if any), the list and the pending inputs are read again. */
export function rereadAfterSheet(queryClient: QueryClient, subject: string | null): void {
  if (subject) void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.subject(subject) });
  void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.list });
  void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.inputs });
}
