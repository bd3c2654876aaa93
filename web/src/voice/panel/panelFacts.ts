// What the voice panel shows, derived from the engine's view, the session's
// extras and the shell's connection and run. Pure, so the rules that decide
// which note or error line wins can be read (and tested) in one place.
import type { ActiveRun, Conn } from "../../shell/store";
import type { VoiceView } from "../engine";
import { errorLine, type Phase, phaseOf } from "../presence";
import type { SessionExtras } from "../session";
import { liveNotice } from "../texts";

export interface PanelFacts {
  phase: Phase;
  /** The newest assistant caption, or "". */
  lastAnswer: string;
  offline: boolean;
  liveOn: boolean;
  localSpeech: boolean;
  keyNote: string | null;
  errorLine: string | null;
  /** The error line repeats the last answer (a refusal), so its caption is not shown twice. */
  refusalShown: boolean;
}

export function panelFacts(view: VoiceView, extras: SessionExtras, conn: Conn, run: ActiveRun | null): PanelFacts {
  const phase = phaseOf({
    state: view.state,
    error: view.error !== null,
    confirming: view.confirmation !== null,
    runKind: run?.kind ?? null,
    dataPoints: view.answer?.data_points.length ?? 0,
  });
  const lastAnswer = [...view.captions].reverse().find((c) => c.who === "assistant")?.text ?? "";
  const offline = conn !== "connected";
  const liveOn = extras.privacy !== null;
  const localSpeech = extras.localSpeech === true;
  // The missing-key note has its own line; the same text as a transport
  // notice is not repeated in the error line.
  const keyNote = !liveOn && extras.keyMissing && extras.localSpeech !== null ? liveNotice("missing_key", localSpeech) : null;
  const line = errorLine({
    error: view.error,
    offline,
    // A turn may have made the session after opening failed to.
    sessionFailed: extras.sessionFailed && view.sessionId === null,
    sessionError: extras.sessionError,
    noLlm: extras.llmKey === false,
    timedOut: view.timedOut,
    answer: lastAnswer,
    transportNotice: extras.notice === keyNote ? null : extras.notice,
  });
  return {
    phase,
    lastAnswer,
    offline,
    liveOn,
    localSpeech,
    keyNote,
    errorLine: line,
    refusalShown: line !== null && line === lastAnswer,
  };
}
