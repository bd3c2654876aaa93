// The models pane: the research model and its provider, the voice key, the
// connected providers and adding another one. During a research run only
// removing a provider and replacing another provider's key go on.
import { ConfirmDialog, OutcomeNote } from "../../shared/parts";
import { AddProvider } from "./modelsPane/AddProvider";
import { ConnectedProviders } from "./modelsPane/ConnectedProviders";
import { ResearchModel } from "./modelsPane/ResearchModel";
import { useModelActs, useModelsState } from "./modelsPane/useModels";
import { useProviderFlows } from "./modelsPane/useProviderFlows";
import { VoiceModel } from "./modelsPane/VoiceModel";
import { RUN_LOCK } from "./rules";

export { MODELS_TEXT } from "./modelsPane/text";

export function ModelsPane() {
  const { connected, remembered, current, connectedIds, currentOk, provider, running } = useModelsState();
  const { activeRun, busy, outcome, act, refuse } = useModelActs();
  const flows = useProviderFlows({ act, current, remembered });
  const { removing, setRemoving, removeProvider } = flows;

  return (
    <div className="pane" data-testid="models-pane">
      {activeRun && (
        <p className="settings-notice" role="status">
          {RUN_LOCK}
        </p>
      )}
      <ResearchModel
        connected={connected}
        currentOk={currentOk}
        provider={provider}
        running={running}
        remembered={remembered}
        activeRun={activeRun}
        busy={busy}
        act={act}
      />
      <VoiceModel busy={busy} act={act} refuse={refuse} />
      <ConnectedProviders
        connectedIds={connectedIds}
        current={current}
        running={running}
        remembered={remembered}
        busy={busy}
        flows={flows}
        onPasteFailed={refuse}
      />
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
