// The research model and voice settings: the vault names they are stored
// under, the approval read and every write of the models pane. Views name a
// provider, a model or a key; which vault entry that becomes is decided here.
import { useQuery } from "@tanstack/react-query";
import { invoke } from "../../../host/host";
import { settingsInvoke } from "./answers";
import { KEYS, useSecretStatus } from "./reads";
import { useSettingsWrite } from "./writes";

const LLM_KEY_NAME = "LLM_API_KEY";
const VOICE_KEY_NAME = "VOICE_GEMINI_API_KEY";

/** What any model write may change: the core's view of the model, its capability, the vault and the provider list. */
const MODEL_STALE = [KEYS.coreState, KEYS.capability, KEYS.secretStatus, KEYS.providerKeys] as const;

export interface ModelChoice {
  provider: string;
  model: string;
  baseUrl: string;
  /** A key to store with the choice; absent keeps the stored one. */
  key?: string;
}

const modelValues = (c: ModelChoice): Record<string, string> => ({
  LLM_PROVIDER: c.provider,
  LLM_MODEL: c.model,
  LLM_BASE_URL: c.baseUrl,
  ...(c.key !== undefined ? { [LLM_KEY_NAME]: c.key } : {}),
});

/** Whether the research model's key is stored, and switched on. */
export const useActiveKeyStatus = () => useSecretStatus("llm", [LLM_KEY_NAME]).data?.[LLM_KEY_NAME];
/** Whether the Gemini Live key is stored. */
export const useVoiceKeyStatus = () => useSecretStatus("voice", [VOICE_KEY_NAME]).data?.[VOICE_KEY_NAME];

export const useCodexStatus = (enabled: boolean) =>
  useQuery({ queryKey: ["settings", "codex_auth_status"], queryFn: () => settingsInvoke("codex_auth_status"), enabled });

export function useModelWrites() {
  return {
    /** Makes a provider and model the research model, with its key when one is given. */
    choose: useSettingsWrite((c: ModelChoice) => invoke("secret_set_many", { scope: "llm", values: modelValues(c) }), MODEL_STALE),
    replaceActiveKey: useSettingsWrite((key: string) => invoke("secret_set_many", { scope: "llm", values: { [LLM_KEY_NAME]: key } }), MODEL_STALE),
    enableActiveKey: useSettingsWrite((enabled: boolean) => invoke("secret_set_enabled", { scope: "llm", name: LLM_KEY_NAME, enabled }), MODEL_STALE),
    replaceProviderKey: useSettingsWrite((a: { provider: string; key: string }) => invoke("llm_provider_key_set", a), MODEL_STALE),
    activate: useSettingsWrite((a: { provider: string; model: string; baseUrl: string }) => invoke("llm_provider_activate", a), MODEL_STALE),
    remove: useSettingsWrite((provider: string) => invoke("llm_provider_remove", { provider }), MODEL_STALE),
    saveVoiceKey: useSettingsWrite((key: string) => invoke("secret_set", { scope: "voice", name: VOICE_KEY_NAME, value: key }), MODEL_STALE),
    removeVoiceKey: useSettingsWrite(() => invoke("secret_delete", { scope: "voice", name: VOICE_KEY_NAME }), MODEL_STALE),
  };
}

/** The clipboard's text, for pasting a key; the host reads it so the page needs no clipboard permission. */
export const readClipboard = () => settingsInvoke("clipboard_read");
