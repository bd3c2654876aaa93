// The overlay's fixed sentences. Model text never becomes one of these.
import { THIS_MACHINE } from "../shell/platform";

const DEVICE_WORD = THIS_MACHINE;
export const LEDE =
  "Ask about the current screen, inspect research, or open a workspace. Research only; voice cannot place orders.";
export const LOCAL_NOTE = `Microphone and spoken replies run locally on ${DEVICE_WORD}. Your spoken questions are sent to the configured model; replies use local speech.`;
export const READ_ALOUD_LABEL = `Read replies aloud on ${DEVICE_WORD}`;
export const STARTING_TEXT = "The local core is still starting. Your last request is kept here to copy or retry.";
export const NO_LLM_TEXT = "I need an LLM key in Settings to answer. I can still open your holdings and research from the app.";
export const REFUSAL_ANSWERS: readonly string[] = [
  "I am not able to answer that. I am only your tarn agent. I can only answer your portfolio-based questions.",
  "I need a company name.",
];

export type LiveNoticeKind = "missing_key" | "sdk_missing" | "connect_failed";

const LIVE_NOTICES: Record<LiveNoticeKind, { local: string; typed: string }> = {
  missing_key: {
    local:
      "Tarn Live couldn't start on your account. You can add your own Gemini Live key in Settings → Models. On-device recognition is still available.",
    typed:
      "Tarn Live couldn't start on your account. You can add your own Gemini Live key in Settings → Models. Until then, type your question below.",
  },
  sdk_missing: {
    local: "Gemini Live is not available in this build. Using on-device recognition.",
    typed: "Gemini Live is not available in this build. Type your question below.",
  },
  connect_failed: {
    local: "Gemini Live could not connect. Using on-device recognition.",
    typed: "Gemini Live could not connect. Type your question below.",
  },
};

export const liveNotice = (kind: LiveNoticeKind, localSpeech: boolean): string =>
  localSpeech ? LIVE_NOTICES[kind].local : LIVE_NOTICES[kind].typed;

/** Which live notice a fallback reason shows. */
export function noticeKindOf(reason: string): LiveNoticeKind {
  if (reason === "sdk_missing") return "sdk_missing";
  if (reason === "missing_key") return "missing_key";
  return "connect_failed";
}
