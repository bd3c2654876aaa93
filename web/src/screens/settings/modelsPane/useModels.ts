// What every part of the models pane reads (the research model, its provider
// and which providers count as connected) and the one gate every write goes
// through, so a research run refuses the same actions wherever they start.
import { useConnected, useActions } from "../../../shared/parts";
import { providerById } from "../../../shared/models/catalogue";
import { useUi } from "../../../shell/store";
import { useCodexStatus } from "../api/models";
import { useCoreState, useProviderKeys } from "../api/reads";
import { type ModelAction, connectedProviders, runLockRefusal } from "../rules";

export type Act = (action: ModelAction, body: () => Promise<string | null>) => Promise<boolean>;

export function useModelsState() {
  const connected = useConnected();
  const remembered = useUi((s) => s.rememberedModels);
  const core = useCoreState().data;
  const keys = useProviderKeys().data ?? [];
  const current = core?.llm.provider ?? null;
  const codex = useCodexStatus(current === "codex");
  const codexApproved = codex.data?.status === "approved";
  const connectedIds = connectedProviders({ current, keySet: core?.llm.key_set === true, codexApproved, keys });
  return {
    connected,
    remembered,
    current,
    connectedIds,
    currentOk: !!current && connectedIds.includes(current),
    provider: current ? providerById(current) : null,
    running: core?.llm.model ?? null,
  };
}

export function useModelActs() {
  const activeRun = useUi((s) => s.activeRun !== null);
  const { busy, outcome, setOutcome, run } = useActions();
  const act: Act = (action, body) => {
    const refusal = runLockRefusal(action, activeRun);
    if (refusal) {
      setOutcome({ ok: false, text: refusal });
      return Promise.resolve(false);
    }
    return run(body);
  };
  // A refusal found before any write starts (an empty field, an unreadable clipboard).
  const refuse = (text: string) => setOutcome({ ok: false, text });
  return { activeRun, busy, outcome, setOutcome, act, refuse };
}
