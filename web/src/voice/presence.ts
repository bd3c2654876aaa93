// What the presence shows: the orb's phase and word, its scale and ticks,
// and the caption line. Pure functions of the voice view and the app state.
import { STOCK_STAGE_COUNT } from "../screens/research/api/stages";
import type { VoiceState } from "./engine";
import { NO_LLM_TEXT, REFUSAL_ANSWERS, STARTING_TEXT } from "./texts";
import { TIMEOUT_TEXT } from "./engine";

export type Phase =
  | "connecting" | "idle" | "listening" | "transcribing" | "thinking" | "researching" | "verifying" | "speaking" | "confirming" | "error";

export const PHASE_WORDS: Record<Phase, string> = {
  connecting: "Connecting",
  idle: "Idle",
  listening: "Listening",
  transcribing: "Transcribing",
  thinking: "Thinking",
  researching: "Researching",
  verifying: "Checking",
  speaking: "Speaking",
  confirming: "Confirmation needed",
  error: "Error",
};

export interface PresenceInput {
  state: VoiceState;
  error: boolean;
  confirming: boolean;
  /** The kind of the active research run, if any. */
  runKind: "stock" | "ipo" | null;
  /** How many data points the last answer had. */
  dataPoints: number;
}

export function phaseOf(p: PresenceInput): Phase {
  if (p.error || p.state === "error") return "error";
  if (p.confirming || p.state === "awaitingConfirmation") return "confirming";
  if (p.state === "idle") return "idle";
  if (p.state === "thinking") {
    if (p.runKind !== null) return "researching";
    return p.dataPoints > 0 ? "verifying" : "thinking";
  }
  return p.state;
}

/** The orb's scale: with the level while hearing, with the pulse while speaking, 1.02 at rest. */
export function orbScale(phase: Phase, level: number, pulse: number): number {
  if (phase === "listening" || phase === "transcribing") return 1 + 0.18 * level;
  if (phase === "speaking") return 1 + 0.08 * pulse;
  return phase === "idle" ? 1.02 : 1;
}

/** The orb's ticks: [count, lit]. */
export function orbTicks(phase: Phase, dataPoints: number, stagePosition: number): [number, number] {
  if (phase === "thinking" || phase === "verifying") return [4, Math.min(4, dataPoints)];
  if (phase === "researching") return [STOCK_STAGE_COUNT, Math.max(0, Math.min(STOCK_STAGE_COUNT, stagePosition))];
  return [0, 0];
}

/** The caption line: the live caption while transcribing, else the last answer, else the phase word. */
export function captionLine(phase: Phase, liveCaption: string, lastAnswer: string): string {
  if (phase === "transcribing" && liveCaption) return liveCaption;
  return lastAnswer || PHASE_WORDS[phase];
}

export interface ErrorLineInput {
  error: string | null;
  offline: boolean;
  sessionFailed: boolean;
  /** Why the session could not be opened, when that was not the core starting. */
  sessionError?: string | null;
  noLlm: boolean;
  timedOut: boolean;
  answer: string;
  transportNotice: string | null;
}

/** The overlay's one error line: the first that applies. */
export function errorLine(e: ErrorLineInput): string | null {
  if (e.error) return e.error;
  if (e.offline) return STARTING_TEXT;
  if (e.sessionFailed) return e.sessionError ?? STARTING_TEXT;
  if (e.noLlm) return NO_LLM_TEXT;
  if (e.timedOut) return TIMEOUT_TEXT;
  if (REFUSAL_ANSWERS.includes(e.answer)) return e.answer;
  return e.transportNotice;
}

const FRESHNESS_WORDS: Record<string, string> = {
  realtime: "live",
  delayed: "delayed",
  last_close: "last close",
  cached: "cached",
  stale: "stale",
};

/** One data point's line: subject, field (not for last_price), value or "—", unit; then freshness and source. */
export function dataPointLine(d: {
  subject: string;
  field: string;
  value: number | string | null;
  unit: string;
  freshness: string;
  source: string;
}): string {
  const parts = [d.subject, d.field === "last_price" ? "" : d.field, d.value === null || d.value === "" ? "—" : String(d.value), d.unit];
  const main = parts.join(" ").replace(/\s+/g, " ").trim();
  const fresh = FRESHNESS_WORDS[d.freshness] ?? "unavailable";
  return [main, fresh, d.source].filter((s) => s.trim() !== "").join(" · ");
}
