// Phase "setup": connect a language model. Unless opened again from
// settings, a check first decides, under the launch view, whether a model is
// already connected.
import { useEffect, useState } from "react";
import { signsIn } from "../../shared/models/catalogue";
import { CodexBlock } from "../../shared/models/CodexBlock";
import { LOOPBACK_ONLY } from "../../shared/models/loopback";
import { hasOpenLayer } from "../../shared/layers";
import { LaunchView } from "../../shell/LaunchView";
import { ui } from "../../shell/store";
import { Mark } from "./parts";
import { KeyField } from "./setup/KeyField";
import { ProviderPicker } from "./setup/ProviderPicker";
import { SETUP_TEXT } from "./setup/text";
import { useConnectionCheck } from "./setup/useConnectionCheck";
import { useModelChoice } from "./setup/useModelChoice";

export { SETUP_TEXT } from "./setup/text";

/** Back to the settings pane that asked for setup again; the model stays as it was. */
function backToSettings(): void {
  ui().select("settings");
  ui().setPhase("shell");
}

export function Setup({ rerun = false }: { rerun?: boolean }) {
  const checking = useConnectionCheck(rerun);
  useEffect(() => {
    if (!rerun) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || e.keyCode === 229 || hasOpenLayer()) return;
      e.preventDefault();
      backToSettings();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [rerun]);
  const c = useModelChoice();
  const [more, setMore] = useState(false);
  const [showKey, setShowKey] = useState(false);
  const { provider, model } = c;

  if (checking) return <LaunchView phase="setup" />;

  const models = provider.models.includes(model) || model === "" ? provider.models : [model, ...provider.models];

  return (
    <main className="first-run" data-phase="setup">
      <p className="first-run__above">{SETUP_TEXT.above}</p>
      <Mark />
      <form
        className="card stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (c.canLaunch) void c.launch();
        }}
      >
        <h2>{SETUP_TEXT.title}</h2>
        <p className="muted">{signsIn(provider) ? SETUP_TEXT.captionSignIn : SETUP_TEXT.captionKey}</p>
        <ProviderPicker provider={provider} providerId={c.providerId} choose={c.choose} more={more} toggleMore={() => setMore((m) => !m)} />
        <label className="stack">
          {SETUP_TEXT.model}
          <select value={model} onChange={(e) => c.setModel(e.target.value)}>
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
            <input value={c.loopback} onChange={(e) => c.setLoopback(e.target.value)} />
            <span className="muted">{LOOPBACK_ONLY}</span>
          </label>
        )}
        {signsIn(provider) ? (
          <CodexBlock onChange={c.onCodex} />
        ) : (
          <KeyField provider={provider} value={c.key} onChange={c.setKey} shown={showKey} toggleShown={() => setShowKey((s) => !s)} />
        )}
        <p className="muted">{SETUP_TEXT.optional}</p>
        {c.error && (
          <p className="error" role="alert" data-testid="setup-error">
            {c.error}
          </p>
        )}
        <button type="submit" className="button--primary" disabled={!c.canLaunch}>
          {SETUP_TEXT.launch}
        </button>
        {rerun && (
          <button type="button" onClick={backToSettings}>
            {SETUP_TEXT.back}
          </button>
        )}
      </form>
    </main>
  );
}
