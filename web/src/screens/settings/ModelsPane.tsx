// The models pane: the research model and its provider, the voice key, the
// connected providers and adding another one. During a research run only
// removing a provider and replacing another provider's key go on.
import { useState } from "react";
import { GEMINI_KEY_PREFIX, KEY_PAGES } from "../../config/product";
import { THIS_MACHINE } from "../../shell/platform";
import { ui, useUi } from "../../shell/store";
import { CodexBlock } from "../../shared/models/CodexBlock";
import { CATEGORIES, PLANS_NOTE, PROVIDERS, type Provider, keyPage, providerById } from "../../shared/models/catalogue";
import { LOOPBACK_ONLY, checkLoopback } from "../../shared/models/loopback";
import { remember } from "../../shared/models/models";
import { openExternal } from "../../shared/external";
import { ConfirmDialog, OutcomeNote, RowMenu, Section, Switch, useActions, useConnected } from "../../shared/parts";
import { readClipboard, useActiveKeyStatus, useCodexStatus, useModelWrites, useVoiceKeyStatus } from "./api/models";
import { useBootstrap, useCoreState, useProviderKeys } from "./api/reads";
import { RUN_LOCK, type ModelAction, connectedProviders, modelChoices, runLockRefusal, switchDisabled } from "./rules";

const VOICE_MODEL = "gemini-3.5-transcribe-live";

export const MODELS_TEXT = {
  voiceSaved: "Gemini Live key saved. Tarn voice will connect on next voice session.",
  voiceEmpty: "Paste a Gemini API key first.",
  clipboard: "The clipboard could not be read here. Paste into the field instead.",
  keysStay: "Keys stay in the vault when you switch, so moving between these costs one click.",
} as const;

function KeyField({
  label,
  placeholder,
  onSave,
  onPasteFailed,
  disabled,
}: {
  label: string;
  placeholder: string;
  disabled: boolean;
  onSave(key: string): Promise<boolean>;
  onPasteFailed(text: string): void;
}) {
  const [key, setKey] = useState("");
  const save = () => void onSave(key).then((ok) => ok && setKey(""));
  return (
    <div className="row">
      <input
        type="password"
        autoComplete="off"
        aria-label={label}
        placeholder={placeholder}
        value={key}
        onChange={(e) => setKey(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && save()}
      />
      <button
        type="button"
        disabled={disabled}
        onClick={() =>
          void readClipboard().then(
            (text) => setKey(text.trim()),
            () => onPasteFailed(MODELS_TEXT.clipboard),
          )
        }
      >
        Paste
      </button>
      <button type="button" disabled={disabled} onClick={save}>
        Save
      </button>
    </div>
  );
}

export function ModelsPane() {
  const connected = useConnected();
  const activeRun = useUi((s) => s.activeRun !== null);
  const remembered = useUi((s) => s.rememberedModels);
  const core = useCoreState().data;
  const keys = useProviderKeys().data ?? [];
  const llmKey = useActiveKeyStatus();
  const voice = useVoiceKeyStatus();
  const localSpeech = useBootstrap().data?.local_speech === true;
  const current = core?.llm.provider ?? null;
  const codex = useCodexStatus(current === "codex");
  const codexApproved = codex.data?.status === "approved";
  const facts = { current, keySet: core?.llm.key_set === true, codexApproved, keys };
  const connectedIds = connectedProviders(facts);
  const currentOk = !!current && connectedIds.includes(current);
  const provider = current ? providerById(current) : null;
  const running = core?.llm.model ?? null;
  const { busy, outcome, setOutcome, run } = useActions();
  const writes = useModelWrites();
  const [chosen, setChosen] = useState("");
  const [replacing, setReplacing] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Provider | null>(null);
  const [replacingVoice, setReplacingVoice] = useState(false);

  const act = (action: ModelAction, body: () => Promise<string | null>) => {
    const refusal = runLockRefusal(action, activeRun);
    if (refusal) {
      setOutcome({ ok: false, text: refusal });
      return Promise.resolve(false);
    }
    return run(body);
  };

  const choices = provider ? modelChoices(provider, remembered[provider.id] ?? [], running) : [];
  const pick = chosen || running || "";
  const switchModel = () =>
    act("switch", async () => {
      if (!provider) return null;
      await writes.choose.mutateAsync({ provider: provider.id, model: pick, baseUrl: provider.baseUrl });
      if (!provider.models.includes(pick)) ui().rememberModel(provider.id, pick);
      remember(provider.id, pick);
      return `Now running ${pick}.`;
    });

  const pasteFailed = (text: string) => setOutcome({ ok: false, text });
  const saveVoice = (key: string) => {
    if (key.trim() === "") {
      setOutcome({ ok: false, text: MODELS_TEXT.voiceEmpty });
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

  const replaceKey = (p: Provider, key: string) => {
    const isCurrent = p.id === current;
    return act(isCurrent ? "replace-current" : "replace-other", async () => {
      if (key.trim() === "") throw `Connect ${p.name} with its own key first.`;
      if (isCurrent) {
        await writes.replaceActiveKey.mutateAsync(key.trim());
        setReplacing(null);
        return "Key replaced.";
      }
      await writes.replaceProviderKey.mutateAsync({ provider: p.id, key: key.trim() });
      setReplacing(null);
      return `${p.name} key replaced.`;
    });
  };
  const activate = (p: Provider) =>
    act("activate", async () => {
      const model = (remembered[p.id] ?? []).at(-1) ?? p.defaultModel;
      await writes.activate.mutateAsync({ provider: p.id, model, baseUrl: p.baseUrl });
      return `${p.name} is now the research model.`;
    });
  const removeProvider = (p: Provider) =>
    act("remove", async () => {
      setRemoving(null);
      await writes.remove.mutateAsync(p.id);
      return `${p.name} removed from this computer.`;
    });

  return (
    <div className="pane" data-testid="models-pane">
      {activeRun && (
        <p className="settings-notice" role="status">
          {RUN_LOCK}
        </p>
      )}
      <Section
        title="Research model"
        note={currentOk ? `Every dossier, audit and chat reply on ${THIS_MACHINE} comes from this one model.` : "No model connected — research will not run until one is."}
      >
        {!connected && <p className="muted">Core offline</p>}
        <p>
          <strong data-testid="running-model">{currentOk ? running ?? provider?.defaultModel : "No model connected"}</strong>{" "}
          <span className="muted">{currentOk && provider ? provider.name : "Connect a provider below"}</span>
        </p>
        {currentOk && provider && (
          <div className="row">
            <select aria-label={`Model for ${provider.name}`} value={pick} onChange={(e) => setChosen(e.target.value)} disabled={!connected}>
              {choices.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
            <button type="button" disabled={!connected || switchDisabled({ busy, chosen: pick, running, activeRun })} onClick={() => void switchModel()}>
              Switch
            </button>
          </div>
        )}
      </Section>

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
              onPasteFailed={pasteFailed}
            />
            <p className="muted">
              Enter your Gemini API key (starts with {GEMINI_KEY_PREFIX}…). Stored in this computer's credential vault. The local core sends it to Google to authenticate Gemini Live.
            </p>
          </>
        )}
      </Section>

      <Section title="Connected providers" note={MODELS_TEXT.keysStay} testId="connected-providers">
        <ul className="settings-rows">
          {connectedIds.map((id) => {
            const p = providerById(id);
            const isCurrent = id === current;
            const detail = isCurrent
              ? `Active — running ${running ?? p.defaultModel}`
              : id === "codex"
                ? "Signed in"
                : `Ready · last used with ${(remembered[id] ?? []).at(-1) ?? p.defaultModel}`;
            const page = keyPage(p);
            return (
              <li key={id} className="settings-row">
                <div className="stack">
                  <strong>{p.name}</strong>
                  <span className="muted">{detail}</span>
                </div>
                {isCurrent && <span className="badge">ACTIVE</span>}
                {isCurrent && llmKey?.present && (
                  <Switch
                    label="Use the research model key"
                    on={llmKey.enabled}
                    disabled={busy}
                    onChange={(on) =>
                      void act("enable", async () => {
                        await writes.enableActiveKey.mutateAsync(on);
                        return null;
                      })
                    }
                  />
                )}
                <RowMenu
                  label={`${p.name} actions`}
                  items={[
                    { label: id === "codex" ? "Sign in again…" : "Replace key…", run: () => setReplacing(id) },
                    ...(page ? [{ label: "Get a key ↗", run: () => void openExternal(page) }] : []),
                    ...(isCurrent
                      ? []
                      : [
                          { label: "Make active", disabled: busy, run: () => void activate(p) },
                          { label: "Remove provider", disabled: busy, run: () => setRemoving(p) },
                        ]),
                  ]}
                />
                {replacing === id && id !== "codex" && (
                  <KeyField label={`${p.name} API key`} placeholder={p.keyHint} disabled={busy} onSave={(key) => replaceKey(p, key)} onPasteFailed={pasteFailed} />
                )}
                {replacing === id && id === "codex" && (
                  <div className="stack">
                    <CodexBlock />
                    <button type="button" disabled={busy} onClick={() => void activate(p)}>
                      Make active
                    </button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      </Section>

      <AddProvider connectedIds={connectedIds} current={current} act={act} />
      <OutcomeNote outcome={outcome} />
      {removing && (
        <ConfirmDialog
          title={`Remove provider ${removing.name}?`}
          body={`Deletes the ${removing.name} key from this computer's credential vault.`}
          action="Remove provider"
          onCancel={() => setRemoving(null)}
          onConfirm={() => void removeProvider(removing)}
        />
      )}
    </div>
  );
}

function AddProvider({
  connectedIds,
  current,
  act,
}: {
  connectedIds: string[];
  current: string | null;
  act(action: ModelAction, body: () => Promise<string | null>): Promise<boolean>;
}) {
  const open = PROVIDERS.filter((p) => !connectedIds.includes(p.id));
  const [id, setId] = useState("");
  const [key, setKey] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const chosen = open.find((p) => p.id === id) ?? open[0];
  const writes = useModelWrites();
  const add = () =>
    act("add", async () => {
      if (!chosen) return null;
      let base = chosen.baseUrl;
      if (chosen.id === "local") {
        const checked = checkLoopback(baseUrl || chosen.baseUrl);
        if (!checked) throw LOOPBACK_ONLY;
        base = checked;
      }
      const needsKey = chosen.id !== "codex" && chosen.id !== "local";
      if (needsKey && key.trim() === "" && chosen.id !== current) throw `Connect ${chosen.name} with its own key first.`;
      await writes.choose.mutateAsync({
        provider: chosen.id,
        model: chosen.defaultModel,
        baseUrl: base,
        ...(key.trim() !== "" ? { key: key.trim() } : {}),
      });
      setKey("");
      return chosen.id === "codex" ? `${chosen.name} is now the research model.` : `${chosen.name} connected and made active.`;
    });
  return (
    <Section title="Add a provider" note={open.length > 0 ? "Paste a key and it becomes the research model." : "Every provider in the catalog is connected."}>
      {chosen && (
        <div className="stack">
          <select aria-label="Provider" value={chosen.id} onChange={(e) => setId(e.target.value)}>
            {CATEGORIES.map((c) => (
              <optgroup key={c.id} label={c.label}>
                {open
                  .filter((p) => p.category === c.id)
                  .map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.name}
                    </option>
                  ))}
              </optgroup>
            ))}
          </select>
          {chosen.category === "plans" && <p className="muted">{PLANS_NOTE}</p>}
          {chosen.note && <p className="muted">{chosen.note}</p>}
          {chosen.id === "local" && (
            <label className="stack">
              Base URL
              <input value={baseUrl} placeholder={chosen.baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
              <span className="muted">Loopback only — 127.0.0.1, localhost, or ::1.</span>
            </label>
          )}
          {chosen.id === "codex" ? (
            <CodexBlock />
          ) : (
            <label className="stack">
              API key
              <input type="password" autoComplete="off" value={key} placeholder={chosen.keyHint} onChange={(e) => setKey(e.target.value)} />
              <span className="muted">Starts on {chosen.defaultModel} — change it above.</span>
            </label>
          )}
          <button type="button" onClick={() => void add()}>
            {chosen.id === "codex" ? "Make active" : "Connect"}
          </button>
        </div>
      )}
    </Section>
  );
}
