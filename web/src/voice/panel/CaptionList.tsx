// The conversation so far; a refusal already shown as the error line is not
// repeated here.
import type { VoiceView } from "../engine";
import { VoiceCaption } from "../VoiceCaption";

export function CaptionList({ captions, hiddenAnswer }: { captions: VoiceView["captions"]; hiddenAnswer: string | null }) {
  return (
    <ol className="voice-captions" aria-label="Captions">
      {captions.map((c, i) =>
        hiddenAnswer !== null && c.who === "assistant" && c.text === hiddenAnswer ? null : (
          <li key={i} className={`voice-caption voice-caption--${c.who}`}>
            <span className="voice-caption__who">{c.who === "user" ? "You" : "Tarnagent"}</span>
            {c.who === "assistant" ? <VoiceCaption text={c.text} /> : <p className="voice-caption__text">{c.text}</p>}
          </li>
        ),
      )}
    </ol>
  );
}
