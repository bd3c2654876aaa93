// The decision brief's rules: where the edge sentence starts, when it may be
// filed, and the body research.briefSet receives.
import type { BriefRecord } from "./api/answers";

export const BRIEF_NOT_FILED_TEXT = "The brief could not be filed.";

export const briefTitle = (subject: string) => `Before researching ${subject}`;
export const briefReadingText = (subject: string) => `Reading ${subject}'s numbers…`;
export const briefNoSuggestionsText = (subject: string) =>
  `No suggestions for ${subject} — its filings did not support a computed screen. Write your own below.`;
export const requestedLensText = (lens: string) =>
  `Requested research lens: ${lens}. Include it in your own edge sentence if it fits your research.`;

export const initialSentence = (brief: BriefRecord | null | undefined): string =>
  brief?.edge_sentence || brief?.research_question || brief?.question || "";

/** The filed brief's falsifiers, trimmed, blanks and repeats left out: the dialog opens with them written. */
export function filedFalsifiers(brief: BriefRecord | null | undefined): string[] {
  const out: string[] = [];
  for (const raw of brief?.falsifiers ?? []) {
    const text = raw.trim();
    if (text !== "" && !out.includes(text)) out.push(text);
  }
  return out;
}

/**
 * Once the suggestions are read, the written falsifiers that are among them
 * become ticked candidates; the rest stay written, in their order.
 */
export function tickSuggested(written: readonly string[], candidates: readonly string[]): { chosen: string[]; written: string[] } {
  return { chosen: written.filter((w) => candidates.includes(w)), written: written.filter((w) => !candidates.includes(w)) };
}

/** The chosen candidates followed by the written falsifiers. */
export function falsifiersOf(chosen: readonly string[], written: readonly string[]): string[] {
  return [...chosen, ...written];
}

/** A written falsifier is added when non-empty and not already present. */
export function addWritten(written: readonly string[], chosen: readonly string[], raw: string): string[] {
  const text = raw.trim();
  if (text === "" || written.includes(text) || chosen.includes(text)) return [...written];
  return [...written, text];
}

export const canFile = (sentence: string, falsifiers: readonly string[]) => sentence.trim() !== "" && falsifiers.length >= 3;

export function briefSetBody(
  subject: string,
  sentence: string,
  falsifiers: readonly string[],
  mode: "file" | "skip",
  overrideReason?: string,
): Record<string, unknown> {
  const edge = sentence.trim();
  const reason = overrideReason?.trim() || "";
  const body: Record<string, unknown> = {
    subject,
    question: edge,
    research_question: edge,
    edge_sentence: edge,
    falsifiers: [...falsifiers],
    approved: mode === "file",
    brief: {
      research_question: edge,
      edge_sentence: edge,
      falsifiers: [...falsifiers],
      ...(reason ? { override_reason: reason } : {}),
    },
  };
  if (mode === "skip" || reason) body.override_brief = true;
  return body;
}
