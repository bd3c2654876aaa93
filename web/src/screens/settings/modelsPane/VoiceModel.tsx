// The voice key: saving, replacing and removing it, and what voice falls back
// to without one.
import { useState } from "react";
import { GEMINI_KEY_PREFIX, KEY_PAGES } from "../../../config/product";
import { openExternal } from "../../../shared/external";
import { Section } from "../../../shared/parts";
import { useBootstrap } from "../api/reads";
import { useModelWrites, useVoiceKeyStatus } from "../api/models";
import { KeyField } from "./KeyField";
import { MODELS_TEXT, VOICE_MODEL } from "./text";
import type { Act } from "./useModels";

export function VoiceModel({
  busy,
  act,
  refuse,
}: {
  busy: boolean;
  act: Act;
  /** Shows a refusal in the pane's outcome note. */
  refuse(text: string): void;
}) {
  const voice = useVoiceKeyStatus();
  const localSpeech = useBootstrap().data?.local_speech === true;
  const writes = useModelWrites();
  const [replacingVoice, setReplacingVoice] = useState(false);
  const saveVoice = (key: string) => {
    if (key.trim() === "") {
      refuse(MODELS_TEXT.voiceEmpty);
      return Promise.resolve(false);
    }
    return act("voice", async () => {
      await writes.saveVoiceKey.mutateAsync(key.trim());
      setReplacingVoice(false);
      return MODELS_TEXT.voiceSaved;
    });
  };
  const fallback = localSpeech ? "on-device recognition" : "typed input";
  const voiceSaved = voice?.present === true;
  const voiceBadge = voiceSaved ? "LIVE" : localSpeech ? "ON-DEVICE ONLY" : "TYPED ONLY";
  return (
    <Section
      title="Voice model"
      note={voiceSaved ? "Tarn speaks and listens in real time over Gemini Live." : `${localSpeech ? "Not set up — on-device recognition only" : "Not set up — typed voice only"}.`}
    >
      <p>
        <span className="mono">{VOICE_MODEL}</span> <span className="badge">{voiceBadge}</span>
      </p>
      {voiceSaved ? (
        <div className="row">
          <button type="button" onClick={() => setReplacingVoice(!replacingVoice)}>
            {replacingVoice ? "Cancel" : "Replace key"}
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void act("voice", async () => {
                await writes.removeVoiceKey.mutateAsync();
                return `Gemini Live key removed. Voice falls back to ${fallback}.`;
              })
            }
          >
            Remove
          </button>
        </div>
      ) : (
        <button type="button" className="link" onClick={() => void openExternal(KEY_PAGES.gemini)}>
          Get API key ↗
        </button>
      )}
      {(!voiceSaved || replacingVoice) && (
        <>
          <KeyField
            label={voiceSaved ? "Replace API key" : "Google AI Studio API key"}
            placeholder={`Paste Gemini API key (${GEMINI_KEY_PREFIX}…)`}
            disabled={busy}
            onSave={saveVoice}
            onPasteFailed={refuse}
          />
          <p className="muted">
            Enter your Gemini API key (starts with {GEMINI_KEY_PREFIX}…). Stored in this computer's credential vault. The local core sends it to Google to authenticate Gemini Live.
          </p>
        </>
      )}
    </Section>
  );
}
