// The desk's read-cache keys and the reads behind them.
import { callChecked } from "../../shell/bridge";
import { CapabilityAnswer, InputsAnswer, ListAnswer, SubjectAnswer } from "./answers";

export const RESEARCH_KEYS = {
  list: ["research", "list"],
  subject: (subject: string) => ["research", "subject", subject] as const,
  inputs: ["research", "inputs"],
  capability: ["providers.capability"],
  overview: ["portfolio", "overview"],
} as const;

export const FIVE_MINUTES = 5 * 60_000;

export const readList = async (signal?: AbortSignal) => (await callChecked(ListAnswer, "research.state", { signal })).data;

export const readSubject = async (subject: string, signal?: AbortSignal) =>
  (await callChecked(SubjectAnswer, "research.state", { query: { subject }, signal })).data;

export const readInputs = async (signal?: AbortSignal) => (await callChecked(InputsAnswer, "research.inputs", { signal })).data;

export const readCapability = async (signal?: AbortSignal) =>
  (await callChecked(CapabilityAnswer, "providers.capability", { signal })).data;
