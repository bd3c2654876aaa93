// The voice overlay and the presence: one piece, mounted while voice is open
// and hidden (not closed) while the palette shows. Everything the model sent
// is rendered as text.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useId, useState, useSyncExternalStore } from "react";
import { openLink } from "../shared/external";
import { safeLink } from "../shell/safeLink";
import { ui, useUi } from "../shell/store";
import { actionLabel, argumentLines, type ClientAction, confirmationText } from "./actions";
import type { VoiceView } from "./engine";
import {
  captionLine,
  dataPointLine,
  errorLine,
  orbScale,
  orbTicks,
  PHASE_WORDS,
  phaseOf,
} from "./presence";
import { VoiceSession } from "./session";
import { LEDE, LOCAL_NOTE, liveNotice, READ_ALOUD_LABEL } from "./texts";
import { VoiceCaption } from "./VoiceCaption";
import "./voice.css";

export const SOURCE_FAILED_TEXT = "This source could not be opened.";
const SHOWN_RECEIPTS = 5;
const MAX_DATA_POINTS = 4;
// A citation is opened only as a safe link: https (http upgraded), a public
// host, no user name or password.
const citationLink = (url: string) => safeLink(url, { upgradeHttp: true, refuseLocal: true });

function useVoiceSession(): VoiceSession | null {
  const queryClient = useQueryClient();
  const [session, setSession] = useState<VoiceSession | null>(null);
  useEffect(() => {
    const made = new VoiceSession(queryClient);
    setSession(made);
    void made.start();
    return () => void made.close();
  }, [queryClient]);
  return session;
}

const EMPTY_SUBSCRIBE = () => () => {};

export function VoiceOverlay({ hidden }: { hidden: boolean }) {
  const session = useVoiceSession();
  if (!session) return null;
  return <VoicePanel session={session} hidden={hidden} />;
}

function ConfirmationBox({ action, onConfirm, onCancel }: { action: ClientAction; onConfirm(): void; onCancel(): void }) {
  const titleId = useId();
  return (
    <div className="voice-confirm" role="alertdialog" aria-labelledby={titleId}>
      <h3 id={titleId}>Confirm {action.action_id}</h3>
      <p>{confirmationText(action)}</p>
      {Object.keys(action.arguments).length > 0 && (
        <ul className="voice-confirm__args">
          {argumentLines(action).map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      <div className="voice-confirm__buttons">
        <button type="button" className="primary" onClick={onConfirm}>
          Confirm
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function AnswerArea({ view, session, onFailure }: { view: VoiceView; session: VoiceSession; onFailure(text: string): void }) {
  const answer = view.answer;
  if (!answer) return null;
  const handled = new Set(view.handled);
  return (
    <div className="voice-answer">
      {answer.warnings.length > 0 && (
        <ul className="voice-answer__warnings">
          {answer.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      {answer.citations.length > 0 && (
        <ul className="voice-answer__citations" aria-label="Sources">
          {answer.citations.map((c, i) => {
            const link = citationLink(c.url);
            return (
              <li key={i}>
                {link !== null ? (
                  <button
                    type="button"
                    className="link"
                    onClick={() => openLink(link).catch(() => onFailure(SOURCE_FAILED_TEXT))}
                  >
                    {c.title || "Open source"}
                  </button>
                ) : (
                  <span>Evidence {c.receipt_id || String(i + 1)}</span>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {answer.data_points.length > 0 && (
        <ul className="voice-answer__points">
          {answer.data_points.slice(0, MAX_DATA_POINTS).map((d, i) => (
            <li key={i}>{dataPointLine(d)}</li>
          ))}
        </ul>
      )}
      {answer.client_actions.length > 0 && (
        <div className="voice-answer__actions">
          {answer.client_actions.map((a, i) => (
            <button
              key={`${a.call_id}-${i}`}
              type="button"
              disabled={view.turnRunning || view.applying}
              onClick={() => void session.engine.handleAction(a)}
            >
              {actionLabel(a.action_id)}
              {handled.has(a.call_id) ? " · handled" : ""}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function VoicePanel({ session, hidden }: { session: VoiceSession; hidden: boolean }) {
  const view = useSyncExternalStore(session.engine.subscribe, session.engine.getView);
  const extras = useSyncExternalStore(session.subscribe ?? EMPTY_SUBSCRIBE, session.getExtras);
  const conn = useUi((s) => s.conn);
  const run = useUi((s) => s.activeRun);
  const [cardShown, setCardShown] = useState(true);
  const questionId = useId();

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
  const refusalShown = line !== null && line === lastAnswer;
  const showCard = cardShown || view.confirmation !== null || view.error !== null;
  const [ticks, lit] = orbTicks(phase, view.answer?.data_points.length ?? 0, Math.min(run?.turns ?? 0, 9));

  return (
    <div className="voice" hidden={hidden} data-phase={phase}>
      <div className="presence">
        <button
          type="button"
          className={`presence__orb presence__orb--${phase}`}
          aria-label="Tarn"
          title="Shows captions and controls"
          aria-expanded={showCard}
          onClick={() => setCardShown((shown) => !shown)}
          style={{ transform: `scale(${orbScale(phase, extras.level, view.pulse).toFixed(3)})` }}
        >
          {ticks > 0 && (
            <span className="presence__ticks" aria-hidden="true">
              {Array.from({ length: ticks }, (_, i) => (
                <span key={i} className={i < lit ? "presence__tick presence__tick--lit" : "presence__tick"} />
              ))}
            </span>
          )}
        </button>
        <p className="presence__caption" aria-live="polite">
          <span className="presence__phase">{PHASE_WORDS[phase]}</span>
          <span className="presence__text">{captionLine(phase, extras.liveCaption, lastAnswer)}</span>
        </p>
      </div>
      {showCard && (
        <section className="voice-card" aria-label="Voice mode">
          <header className="voice-card__head">
            <h2>Tarn</h2>
            <button
              type="button"
              title="Close voice mode"
              disabled={view.applying}
              onClick={() => ui().setVoiceOpen(false)}
            >
              Close voice mode
            </button>
          </header>
          <p className="voice-card__lede">{LEDE}</p>
          {localSpeech && <p className="voice-card__note">{LOCAL_NOTE}</p>}
          {extras.privacy && <p className="voice-card__note voice-card__note--live">{extras.privacy}</p>}
          {keyNote && <p className="voice-card__note">{keyNote}</p>}
          {line && (
            <p className="voice-card__error" role="alert">
              {line}
            </p>
          )}
          {view.notice && <p className="voice-card__status">{view.notice}</p>}
          <ol className="voice-captions" aria-label="Captions">
            {view.captions.map((c, i) =>
              refusalShown && c.who === "assistant" && c.text === lastAnswer ? null : (
                <li key={i} className={`voice-caption voice-caption--${c.who}`}>
                  <span className="voice-caption__who">{c.who === "user" ? "You" : "Tarnagent"}</span>
                  {c.who === "assistant" ? <VoiceCaption text={c.text} /> : <p className="voice-caption__text">{c.text}</p>}
                </li>
              ),
            )}
          </ol>
          <AnswerArea view={view} session={session} onFailure={(t) => session.engine.showError(t)} />
          {view.confirmation && (
            <ConfirmationBox
              action={view.confirmation}
              onConfirm={() => void session.engine.confirm()}
              onCancel={() => void session.engine.cancelConfirmation()}
            />
          )}
          {view.receipts.length > 0 && (
            <ul className="voice-receipts" aria-label="Action results">
              {view.receipts.slice(-SHOWN_RECEIPTS).map((r, i) => (
                <li key={i}>{r}</li>
              ))}
            </ul>
          )}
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
              <button type="button" title="Stop voice" onClick={() => session.engine.stop()}>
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
        </section>
      )}
    </div>
  );
}
