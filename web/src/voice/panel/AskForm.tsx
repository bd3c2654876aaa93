// The typed question and the microphone and read-aloud controls.
import { useId } from "react";
import type { VoiceView } from "../engine";
import type { SessionExtras, VoiceSession } from "../session";
import { READ_ALOUD_LABEL } from "../texts";

export function AskForm({
  session,
  view,
  extras,
  offline,
  liveOn,
  localSpeech,
}: {
  session: VoiceSession;
  view: VoiceView;
  extras: SessionExtras;
  offline: boolean;
  liveOn: boolean;
  localSpeech: boolean;
}) {
  const questionId = useId();
  return (
    <form
      className="voice-ask"
      onSubmit={(e) => {
        e.preventDefault();
        void session.engine.sendTurn();
      }}
    >
      <label htmlFor={questionId}>Question or transcript</label>
      <textarea
        id={questionId}
        rows={2}
        maxLength={2_000}
        placeholder="Ask about this workspace…"
        value={view.draft}
        onChange={(e) => session.engine.setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void session.engine.sendTurn();
          }
        }}
      />
      <div className="voice-ask__buttons">
        <button type="submit" className="primary" disabled={offline || view.turnRunning || view.draft.trim() === ""}>
          Send
        </button>
        <button type="button" data-tip="Stop voice" onClick={() => session.engine.stop()}>
          Stop
        </button>
        {localSpeech && !liveOn && (
          <button
            type="button"
            // Listening waits while a turn, an action or a confirmation is pending.
            disabled={
              view.state === "listening" ||
              view.state === "transcribing" ||
              view.turnRunning ||
              view.applying ||
              view.confirmation !== null
            }
            onClick={() => void session.listening.restartLocal()}
          >
            {view.state === "listening" ? "Listening locally" : "Resume microphone"}
          </button>
        )}
        {localSpeech && (
          <label className="voice-ask__aloud">
            <input type="checkbox" checked={extras.readAloud} onChange={(e) => session.setReadAloud(e.target.checked)} />
            {READ_ALOUD_LABEL}
          </label>
        )}
      </div>
    </form>
  );
}
