// The research model in use and switching it to another model of the same
// provider; a model typed in by hand is remembered for next time.
import { useState } from "react";
import type { Provider } from "../../../shared/models/catalogue";
import { remember } from "../../../shared/models/models";
import { Section } from "../../../shared/parts";
import { THIS_MACHINE } from "../../../shell/platform";
import { ui } from "../../../shell/store";
import { useModelWrites } from "../api/models";
import { modelChoices, switchDisabled } from "../rules";
import type { Act } from "./useModels";

export function ResearchModel({
  connected,
  currentOk,
  provider,
  running,
  remembered,
  activeRun,
  busy,
  act,
}: {
  connected: boolean;
  currentOk: boolean;
  provider: Provider | null;
  running: string | null;
  remembered: Record<string, string[]>;
  activeRun: boolean;
  busy: boolean;
  act: Act;
}) {
  const writes = useModelWrites();
  const [chosen, setChosen] = useState("");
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
  return (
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
  );
}
