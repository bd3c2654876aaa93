// The reads settings shares between its panes, through the read cache. Core
// reads wait for the core to be connected.
import { useQuery } from "@tanstack/react-query";
import { useUi } from "../../../shell/store";
import { settingsBootstrap, settingsCall, settingsInvoke } from "./answers";
import { isFailing } from "../plugins";

export const KEYS = {
  bootstrap: ["settings", "bootstrap"],
  authState: ["settings", "auth_state"],
  coreState: ["state.get"],
  providerKeys: ["settings", "llm_provider_keys"],
  secretStatus: ["settings", "secret_status"],
  plugins: ["plugins.list"],
  profile: ["profile.get"],
  capability: ["capability"],
  portfolio: ["portfolio"],
  kite: ["settings", "kite_status"],
} as const;

export const useBootstrap = () => useQuery({ queryKey: KEYS.bootstrap, queryFn: settingsBootstrap, staleTime: Infinity });

export const useAuthState = () => useQuery({ queryKey: KEYS.authState, queryFn: () => settingsInvoke("auth_state") });

export function useCoreState() {
  const connected = useUi((s) => s.conn === "connected");
  return useQuery({
    queryKey: KEYS.coreState,
    queryFn: async ({ signal }) => (await settingsCall("state.get", { signal })).data,
    enabled: connected,
  });
}

export const useProviderKeys = () => useQuery({ queryKey: KEYS.providerKeys, queryFn: () => settingsInvoke("llm_provider_keys") });

/** Presence of the named credentials of one scope, as a map of name to {present, enabled}. */
export function useSecretStatus(scope: string, names: readonly string[]) {
  return useQuery({
    queryKey: [...KEYS.secretStatus, scope, ...names],
    queryFn: async () => {
      const answer = await settingsInvoke("secret_status", { scope, names: [...names] });
      return Object.fromEntries(answer.secrets.map((s) => [s.name, { present: s.present, enabled: s.enabled }]));
    },
  });
}

export function usePlugins() {
  const connected = useUi((s) => s.conn === "connected");
  return useQuery({
    queryKey: KEYS.plugins,
    queryFn: async ({ signal }) => (await settingsCall("plugins.list", { signal })).data.plugins,
    enabled: connected,
  });
}

export function usePluginSummary(): { installed: number; failing: boolean } | null {
  const plugins = usePlugins().data;
  if (!plugins) return null;
  const installed = plugins.filter((p) => p.installed);
  return { installed: installed.length, failing: installed.some(isFailing) };
}
