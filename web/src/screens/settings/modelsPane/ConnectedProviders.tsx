// The connected providers, one row each with its actions; the active one can
// also switch its key off without deleting it.
import { keyPage, providerById } from "../../../shared/models/catalogue";
import { CodexBlock } from "../../../shared/models/CodexBlock";
import { openExternal } from "../../../shared/external";
import { RowMenu, Section, Switch } from "../../../shared/parts";
import { useActiveKeyStatus } from "../api/models";
import { KeyField } from "./KeyField";
import { MODELS_TEXT } from "./text";
import type { ProviderFlows } from "./useProviderFlows";

export function ConnectedProviders({
  connectedIds,
  current,
  running,
  remembered,
  busy,
  flows,
  onPasteFailed,
}: {
  connectedIds: string[];
  current: string | null;
  running: string | null;
  remembered: Record<string, string[]>;
  busy: boolean;
  flows: ProviderFlows;
  onPasteFailed(text: string): void;
}) {
  const llmKey = useActiveKeyStatus();
  const { replacing, setReplacing, setRemoving, replaceKey, activate, enableKey } = flows;
  return (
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
                <Switch label="Use the research model key" on={llmKey.enabled} disabled={busy} onChange={(on) => void enableKey(on)} />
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
                <KeyField label={`${p.name} API key`} placeholder={p.keyHint} disabled={busy} onSave={(key) => replaceKey(p, key)} onPasteFailed={onPasteFailed} />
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
  );
}
