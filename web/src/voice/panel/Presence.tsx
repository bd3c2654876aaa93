// The orb and its one-line caption; the orb shows and hides the card.
import type { VoiceView } from "../engine";
import { captionLine, orbScale, orbTicks, type Phase } from "../presence";
import type { SessionExtras } from "../session";

export function Presence({
  phase,
  view,
  extras,
  stage,
  lastAnswer,
  cardShown,
  onToggle,
}: {
  phase: Phase;
  view: VoiceView;
  extras: SessionExtras;
  /** The running dossier's stage position among the nine, 0 when unknown. */
  stage: number;
  lastAnswer: string;
  cardShown: boolean;
  onToggle(): void;
}) {
  const [ticks, lit] = orbTicks(phase, view.answer?.data_points.length ?? 0, stage);
  return (
    <div className="presence">
      <button
        type="button"
        className={`presence__orb presence__orb--${phase}`}
        aria-label="Tarn"
        data-tip="Shows captions and controls"
        aria-expanded={cardShown}
        onClick={onToggle}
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
        <span className="presence__text">{captionLine(phase, extras.liveCaption, lastAnswer)}</span>
      </p>
    </div>
  );
}
