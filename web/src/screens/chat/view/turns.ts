// Pure facts about transcript turns that the rows need.
import type { Turn } from "../model";

export const ROLE_LABELS: Record<Turn["role"], string> = { user: "You", assistant: "Tarn", system: "System", error: "Error" };

/** The question before an assistant turn, for "Ask again". */
export const questionBefore = (turns: readonly Turn[], index: number): string | null => {
  const turn = turns[index];
  const prev = turns[index - 1];
  return turn?.role === "assistant" && prev?.role === "user" ? prev.content : null;
};
