// The preferences pane: interface zoom, the microphone and the research profile.
import { useEffect, useState } from "react";
import { THIS_MACHINE } from "../../shell/platform";
import { ui, useUi } from "../../shell/store";
import { ZOOM_MAX, ZOOM_MIN } from "../../shell/zoom";
import { type Profile } from "../../shared/answers";
import { failureText } from "../../shared/schemas";
import { type AudioInput, type MediaDevicesAdapter, browserMediaDevices, matchImportedMicrophone } from "../first-run/api/heron";
import { QUESTIONS } from "../../shared/profile/profile";
import { ProfileForm } from "../../shared/profile/ProfileForm";
import { useDeleteProfile, useProfileSaved, useResearchProfile } from "./api/profile";
import { Dialog, Section, useConnected } from "../../shared/parts";
import { useBootstrap, useSecretStatus } from "./api/reads";

const SKIPPED = new Set(["default", "communications"]);
const VOICE_KEY = ["VOICE_GEMINI_API_KEY"] as const;

export const PREFERENCES_TEXT = {
  zoomNote: "Zoom is a real reflow, not a scaled bitmap — type stays crisp at every stop.",
  micNote: "Select the audio input device for voice mode and Gemini Live audio.",
  disconnected: "Disconnected — using system default",
  disconnectedNote: "The selected microphone is disconnected. Falling back to the system default microphone until it reconnects.",
  imported: "Your Heron microphone selection could not be matched. Voice uses the system default until you choose an input here.",
  noProfile: "No research profile set.",
} as const;

/** The audio inputs, following device changes. */
function useAudioInputs(devices: MediaDevicesAdapter): AudioInput[] {
  const [inputs, setInputs] = useState<AudioInput[]>([]);
  useEffect(() => {
    let live = true;
    const read = () => {
      void devices.audioInputs().then((list) => live && setInputs(list), () => {});
      void matchImportedMicrophone(devices).catch(() => {});
    };
    read();
    const stop = devices.onChange(read);
    return () => {
      live = false;
      stop();
    };
  }, [devices]);
  return inputs;
}

function Display() {
  const zoom = useUi((s) => s.zoom);
  const s = ui();
  return (
    <Section title="Display" note={PREFERENCES_TEXT.zoomNote}>
      <div className="row">
        <span>Interface zoom</span>
        <button type="button" disabled={zoom <= ZOOM_MIN} onClick={() => s.zoomOut()}>
          Zoom out
        </button>
        <span className="mono" data-testid="zoom">
          {Math.round(zoom * 100)}%
        </span>
        <button type="button" disabled={zoom >= ZOOM_MAX} onClick={() => s.zoomIn()}>
          Zoom in
        </button>
        <button type="button" disabled={zoom === 1} onClick={() => s.resetZoom()}>
          Reset
        </button>
      </div>
    </Section>
  );
}

function Microphone({ devices }: { devices: MediaDevicesAdapter }) {
  const inputs = useAudioInputs(devices);
  const chosen = useUi((s) => s.micDeviceId);
  const importNotice = useUi((s) => s.micImportNotice);
  const voice = useSecretStatus("voice", VOICE_KEY).data?.VOICE_GEMINI_API_KEY?.present === true;
  const localSpeech = useBootstrap().data?.local_speech === true;
  const defaultLabel = inputs.find((d) => d.deviceId === "default")?.label.replace(/^Default - /, "") ?? "";
  const real = inputs.filter((d) => !SKIPPED.has(d.deviceId) && d.deviceId !== "");
  const gone = chosen !== null && inputs.length > 0 && !real.some((d) => d.deviceId === chosen);
  const explanation = voice
    ? "With a Gemini Live key saved, that audio is sent to Google until voice mode closes."
    : localSpeech
      ? `Without Gemini Live, recognition stays on ${THIS_MACHINE}.`
      : "Without Gemini Live, voice is typed only.";
  return (
    <Section title="Microphone" note={PREFERENCES_TEXT.micNote}>
      <label className="stack">
        Input source
        <select value={gone ? "__gone" : (chosen ?? "")} onChange={(e) => ui().setMicDeviceId(e.target.value === "" ? null : e.target.value)}>
          <option value="">System Default{defaultLabel ? ` (${defaultLabel})` : ""}</option>
          {real.map((d, i) => (
            <option key={d.deviceId} value={d.deviceId}>
              {d.label || `Microphone ${i + 1}`}
            </option>
          ))}
          {gone && (
            <option value="__gone" disabled>
              {PREFERENCES_TEXT.disconnected}
            </option>
          )}
        </select>
      </label>
      {gone && <p className="settings-notice">{PREFERENCES_TEXT.disconnectedNote}</p>}
      {importNotice && !chosen && <p className="settings-notice">{PREFERENCES_TEXT.imported}</p>}
      <p className="muted">
        <strong>Tarn Agent</strong> captures audio only while voice mode is open. {explanation}
      </p>
    </Section>
  );
}

const labelOf = (key: string, value: string | null | undefined): string => {
  if (!value) return "—";
  return QUESTIONS.find((q) => q.key === key)?.choices.find((c) => c.value === value)?.label ?? value;
};
const labelsOf = (key: string, values: string[] | undefined): string =>
  values && values.length > 0 ? values.map((v) => labelOf(key, v)).join(", ") : "—";

const hasAnswers = (p: Profile | null | undefined): p is Profile =>
  !!p &&
  (!!p.horizon || !!p.experience || !!p.update_frequency || !!p.risk_comfort ||
    (p.goals?.length ?? 0) > 0 || (p.markets?.length ?? 0) > 0 || (p.interests?.length ?? 0) > 0);

function ResearchProfile() {
  const connected = useConnected();
  const profile = useResearchProfile(connected);
  const markSaved = useProfileSaved();
  const deleteProfile = useDeleteProfile();
  const [form, setForm] = useState<"edit" | "quiz" | null>(null);
  const p = profile.data;
  const saved = () => {
    setForm(null);
    markSaved();
  };
  const remove = async () => {
    try {
      await deleteProfile.mutateAsync();
      setForm(null);
    } catch (reason) {
      ui().setError(failureText(reason));
    }
  };
  return (
    <Section title="Research profile" note="Tailors research emphasis and terminology.">
      {!connected ? (
        <p className="muted">Core offline</p>
      ) : profile.isPending ? (
        <p className="muted">Loading…</p>
      ) : !hasAnswers(p) ? (
        <>
          <p>{PREFERENCES_TEXT.noProfile}</p>
          <button type="button" onClick={() => setForm("quiz")}>
            Set Up Profile
          </button>
        </>
      ) : (
        <>
          <dl className="facts">
            <dt>Horizon</dt>
            <dd>{labelOf("horizon", p.horizon)}</dd>
            <dt>Goals</dt>
            <dd>{labelsOf("goals", p.goals)}</dd>
            <dt>Markets</dt>
            <dd>{labelsOf("markets", p.markets)}</dd>
            <dt>Experience</dt>
            <dd>{labelOf("experience", p.experience)}</dd>
            <dt>Risk comfort</dt>
            <dd>{labelOf("risk_comfort", p.risk_comfort)}</dd>
            <dt>Consent</dt>
            <dd>{p.consent ? "granted" : "not granted"}</dd>
          </dl>
          <div className="row">
            <button type="button" onClick={() => setForm("edit")}>
              Edit Profile
            </button>
            <button type="button" onClick={() => setForm("quiz")}>
              Retake Quiz
            </button>
          </div>
        </>
      )}
      {form && (
        <Dialog title={form === "edit" ? "Edit research profile" : "Research profile quiz"} onClose={() => setForm(null)} wide>
          <ProfileForm
            profile={form === "edit" ? (p ?? null) : null}
            baseline={p?.risk_comfort ?? null}
            editing={form === "edit"}
            onSaved={saved}
          />
          <div className="row row--spread">
            {form === "edit" && (
              <button type="button" className="button--danger" onClick={() => void remove()}>
                Delete Profile
              </button>
            )}
            <button type="button" onClick={() => setForm(null)}>
              Done
            </button>
          </div>
        </Dialog>
      )}
    </Section>
  );
}

export function PreferencesPane({ devices = browserMediaDevices }: { devices?: MediaDevicesAdapter }) {
  return (
    <div className="pane">
      <Display />
      <Microphone devices={devices} />
      <ResearchProfile />
    </div>
  );
}
