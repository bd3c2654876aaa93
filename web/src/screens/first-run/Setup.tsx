// Phase "setup": connect a language model. Unless opened again from
// settings, a check first decides whether a model is already connected.
import { useCallback, useEffect, useState } from "react";
import { listen } from "../../host/host";
import { ui, useUi } from "../../shell/store";
import { useAppVersion } from "../../shell/version";
import { failureText } from "../../shared/schemas";
import {
  CATEGORIES, DEFAULT_PROVIDER, LOCAL_BASE_URL, PLANS_NOTE, PROVIDERS, TILES, keyPage, providerById, signsIn,
} from "../../shared/models/catalogue";
import { CodexBlock } from "../../shared/models/CodexBlock";
import { type CodexView, isApproved } from "../../shared/models/codex";
import { alreadyConnected, hasProfile, useSaveModelChoice } from "./api/setup";
import { LOOPBACK_ONLY, checkLoopback } from "../../shared/models/loopback";
import { modelFor, remember } from "../../shared/models/models";
import { openExternal } from "../../shared/external";
import { Mark } from "./parts";

export const SETUP_TEXT = {
  above: "Research markets with evidence, indicators, scenarios, and risk. AI output is research-only.",
  title: "Connect a model",
  captionSignIn:
    "Sign in with your ChatGPT subscription. Codex manages your sign-in credentials locally and uses them to authenticate with OpenAI.",
  captionKey: "Bring your own key. It is saved in this computer's credential vault and used to authenticate with your selected provider.",
  provider: "Provider",
  more: "More…",
  less: "Less",
  others: "Other providers",
  model: "Model",
  loopback: "Loopback URL",
  apiKey: "API key",
  showKey: "Show API key",
  hideKey: "Hide API key",
  getKey: "Get a key from ",
  optional: "Broker venues and the Telegram gateway are optional and live in Settings — set them up whenever you like.",
  launch: "Launch Tarn Agent",
  checking: "Checking your model connection…",
} as const;

export function Setup({ rerun = false }: { rerun?: boolean }) {
  const version = useAppVersion((s) => s.version);
  const [checking, setChecking] = useState(!rerun);
  const [providerId, setProviderId] = useState(DEFAULT_PROVIDER);
  const [model, setModel] = useState(() => modelFor(providerById(DEFAULT_PROVIDER)));
  const [more, setMore] = useState(false);
  const [loopback, setLoopback] = useState(LOCAL_BASE_URL);
  const [key, setKey] = useState("");
  const [showKey, setShowKey] = useState(false);
  const [approved, setApproved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const provider = providerById(providerId);
  const onCodex = useCallback((v: CodexView) => setApproved(isApproved(v)), []);
  const saveChoice = useSaveModelChoice();

  const check = useCallback(async () => {
    setChecking(true);
    let done = false;
    try {
      done = await alreadyConnected();
    } catch {
      done = false;
    }
    if (done) {
      ui().setSetupCompletedVersion(useAppVersion.getState().version);
      ui().setPhase("shell");
    } else setChecking(false);
  }, []);

  useEffect(() => {
    if (rerun) return;
    void check();
    const stop = listen("migration://changed", () => void check());
    return () => void stop.then((s) => s()).catch(() => {});
  }, [rerun, check]);

  const choose = (id: string) => {
    setProviderId(id);
    setModel(modelFor(providerById(id)));
    setKey("");
    setError(null);
  };

  async function launch() {
    setError(null);
    let baseUrl = provider.baseUrl;
    if (provider.id === "local") {
      const checked = checkLoopback(loopback);
      if (!checked) {
        setError(LOOPBACK_ONLY);
        return;
      }
      baseUrl = checked;
    }
    const values: Record<string, string> = { LLM_PROVIDER: provider.id, LLM_MODEL: model.trim(), LLM_BASE_URL: baseUrl };
    if (key.trim() !== "") values.LLM_API_KEY = key.trim();
    setSaving(true);
    try {
      await saveChoice.mutateAsync(values);
      remember(provider.id, model.trim());
      ui().setSetupCompletedVersion(version);
      ui().setPhase((await hasProfile()) ? "shell" : "onboarding");
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setSaving(false);
    }
  }

  if (checking) {
    return (
      <main className="first-run" data-phase="setup" aria-busy="true">
        <Mark />
        <span className="spinner spinner--large" role="progressbar" aria-label={SETUP_TEXT.checking} />
      </main>
    );
  }

  const models = provider.models.includes(model) || model === "" ? provider.models : [model, ...provider.models];
  const tile = (id: string) => {
    const p = providerById(id);
    return (
      <button key={id} type="button" role="radio" aria-checked={providerId === id} className="tile" onClick={() => choose(id)}>
        {p.name}
      </button>
    );
  };
  const canLaunch = !saving && (signsIn(provider) ? approved : key.trim() !== "");
  const page = keyPage(provider);

  return (
    <main className="first-run" data-phase="setup">
      <p className="first-run__above">{SETUP_TEXT.above}</p>
      <Mark />
      <form
        className="card stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (canLaunch) void launch();
        }}
      >
        <h2>{SETUP_TEXT.title}</h2>
        <p className="muted">{signsIn(provider) ? SETUP_TEXT.captionSignIn : SETUP_TEXT.captionKey}</p>
        <div className="stack">
          <span>{SETUP_TEXT.provider}</span>
          <div className="tiles" role="radiogroup" aria-label={SETUP_TEXT.provider}>
            {TILES.map(tile)}
          </div>
          <button type="button" className="link" aria-expanded={more} onClick={() => setMore((m) => !m)}>
            {more ? SETUP_TEXT.less : SETUP_TEXT.more}
          </button>
          {more && (
            <label className="stack">
              {SETUP_TEXT.others}
              <select value={providerId} onChange={(e) => choose(e.target.value)}>
                {CATEGORIES.map((c) => (
                  <optgroup key={c.id} label={c.label}>
                    {PROVIDERS.filter((p) => p.category === c.id).map((p) => (
                      <option key={p.id} value={p.id}>
                        {p.name}
                      </option>
                    ))}
                  </optgroup>
                ))}
              </select>
            </label>
          )}
          {provider.category === "plans" && <p className="note">{PLANS_NOTE}</p>}
          {provider.note && <p className="note">{provider.note}</p>}
        </div>
        <label className="stack">
          {SETUP_TEXT.model}
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            {models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
        {provider.id === "local" && (
          <label className="stack">
            {SETUP_TEXT.loopback}
            <input value={loopback} onChange={(e) => setLoopback(e.target.value)} />
            <span className="muted">{LOOPBACK_ONLY}</span>
          </label>
        )}
        {signsIn(provider) ? (
          <CodexBlock onChange={onCodex} />
        ) : (
          <div className="stack">
            <label className="stack">
              {SETUP_TEXT.apiKey}
              <input
                type={showKey ? "text" : "password"}
                autoComplete="off"
                placeholder={provider.keyHint}
                value={key}
                onChange={(e) => setKey(e.target.value)}
              />
            </label>
            <div className="row">
              <button type="button" onClick={() => setShowKey((s) => !s)}>
                {showKey ? SETUP_TEXT.hideKey : SETUP_TEXT.showKey}
              </button>
              {page && (
                <button type="button" className="link" onClick={() => void openExternal(page)}>
                  {SETUP_TEXT.getKey + provider.name}
                </button>
              )}
            </div>
          </div>
        )}
        <p className="muted">{SETUP_TEXT.optional}</p>
        {error && (
          <p className="error" role="alert" data-testid="setup-error">
            {error}
          </p>
        )}
        <button type="submit" className="button--primary" disabled={!canLaunch}>
          {SETUP_TEXT.launch}
        </button>
      </form>
    </main>
  );
}
