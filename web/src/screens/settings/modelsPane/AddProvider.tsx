// Connecting a provider not yet connected; it becomes the research model at
// once. A local server must be on this machine's loopback address.
import { useState } from "react";
import { CATEGORIES, PLANS_NOTE, PROVIDERS } from "../../../shared/models/catalogue";
import { CodexBlock } from "../../../shared/models/CodexBlock";
import { checkLoopback } from "../../../shared/models/loopback";
import { Section } from "../../../shared/parts";
import { useModelWrites } from "../api/models";
import { MODELS_TEXT } from "./text";
import type { Act } from "./useModels";

export function AddProvider({ connectedIds, current, act }: { connectedIds: string[]; current: string | null; act: Act }) {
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
        if (!checked) throw MODELS_TEXT.loopbackOnly;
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
              <span className="muted">{MODELS_TEXT.loopbackOnly}</span>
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
