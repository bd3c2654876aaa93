// Replacing a provider's key, making it the research model and removing it.
// The removal confirmation is owned here but drawn by the pane, below the
// outcome note, so the dialog stays where it always was in the page.
import { useState } from "react";
import type { Provider } from "../../../shared/models/catalogue";
import { useModelWrites } from "../api/models";
import type { Act } from "./useModels";

export function useProviderFlows({ act, current, remembered }: { act: Act; current: string | null; remembered: Record<string, string[]> }) {
  const writes = useModelWrites();
  const [replacing, setReplacing] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Provider | null>(null);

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
  const enableKey = (on: boolean) =>
    act("enable", async () => {
      await writes.enableActiveKey.mutateAsync(on);
      return null;
    });

  return { replacing, setReplacing, removing, setRemoving, replaceKey, activate, removeProvider, enableKey };
}

export type ProviderFlows = ReturnType<typeof useProviderFlows>;
