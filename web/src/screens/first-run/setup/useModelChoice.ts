// The chosen provider, model, address and key, and saving them on launch.
import { useCallback, useState } from "react";
import { ui } from "../../../shell/store";
import { useAppVersion } from "../../../shell/version";
import { failureText } from "../../../shared/schemas";
import { DEFAULT_PROVIDER, LOCAL_BASE_URL, providerById, signsIn } from "../../../shared/models/catalogue";
import { type CodexView, isApproved } from "../../../shared/models/codex";
import { LOOPBACK_ONLY, checkLoopback } from "../../../shared/models/loopback";
import { modelFor, remember } from "../../../shared/models/models";
import { hasProfile, useSaveModelChoice } from "../api/setup";

export function useModelChoice() {
  const version = useAppVersion((s) => s.version);
  const [providerId, setProviderId] = useState(DEFAULT_PROVIDER);
  const [model, setModel] = useState(() => modelFor(providerById(DEFAULT_PROVIDER)));
  const [loopback, setLoopback] = useState(LOCAL_BASE_URL);
  const [key, setKey] = useState("");
  const [approved, setApproved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const provider = providerById(providerId);
  const onCodex = useCallback((v: CodexView) => setApproved(isApproved(v)), []);
  const saveChoice = useSaveModelChoice();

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

  const canLaunch = !saving && (signsIn(provider) ? approved : key.trim() !== "");

  return { provider, providerId, choose, model, setModel, loopback, setLoopback, key, setKey, onCodex, error, canLaunch, launch };
}
