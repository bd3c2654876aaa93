// The presence and, when shown, the card with captions, answer, confirmation,
// action results and the question box.
import { useState } from "react";
import { ui } from "../../shell/store";
import type { VoiceSession } from "../session";
import { LEDE, LOCAL_NOTE } from "../texts";
import { AnswerArea } from "./AnswerArea";
import { AskForm } from "./AskForm";
import { CaptionList } from "./CaptionList";
import { ConfirmationBox } from "./ConfirmationBox";
import { Presence } from "./Presence";
import { useFollowConversation } from "./useFollowConversation";
import { useVoicePanel } from "./useVoicePanel";

const SHOWN_RECEIPTS = 5;

export function VoicePanel({ session, hidden }: { session: VoiceSession; hidden: boolean }) {
  const { view, extras, stage, facts } = useVoicePanel(session);
  const [cardShown, setCardShown] = useState(true);
  const { phase, lastAnswer, keyNote, errorLine: line, localSpeech } = facts;
  const showCard = cardShown || view.confirmation !== null || view.error !== null;
  const follow = useFollowConversation(
    [showCard, view.captions, view.answer, view.confirmation, view.receipts, view.notice, line],
    view.confirmation !== null,
  );

  return (
    <div className="voice" hidden={hidden} data-phase={phase} data-card={showCard ? "shown" : "folded"} data-tip-clear>
      <Presence
        phase={phase}
        view={view}
        extras={extras}
        stage={stage}
        lastAnswer={lastAnswer}
        cardShown={showCard}
        onToggle={() => setCardShown((shown) => !shown)}
      />
      {showCard && (
        <section className="voice-card" aria-label="Voice mode">
          <header className="voice-card__head">
            <h2>Tarn</h2>
            <button
              type="button"
              data-tip="Close voice mode"
              disabled={view.applying}
              onClick={() => ui().setVoiceOpen(false)}
            >
              Close voice mode
            </button>
          </header>
          {/* The conversation scrolls; the header and the question box with its buttons stay in view. */}
          <div className="voice-card__body" ref={follow.ref} onScroll={follow.onScroll}>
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
            <CaptionList captions={view.captions} hiddenAnswer={facts.refusalShown ? lastAnswer : null} />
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
          </div>
          <AskForm
            session={session}
            view={view}
            extras={extras}
            offline={facts.offline}
            liveOn={facts.liveOn}
            localSpeech={localSpeech}
          />
        </section>
      )}
    </div>
  );
}
