// The connections pane's host calls and the reads they make stale: pausing
// and disconnecting Kite, cancelling a Kite login, the messaging channels'
// saves, switches, deletes and the gateway reload that follows them, and the
// holdings-file chooser the portfolio tab's import shares.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { invoke } from "../../../host/host";
import { nextRequestId } from "../../../shell/requestIds";
import { settingsCall, settingsInvoke } from "./answers";
import { type Channel, type Invoke, KITE_KEY, KITE_SECRET, KITE_TOKEN, channelSaveValues, deleteChannel, disconnectKite } from "./connections";
import { KEYS } from "./reads";

/** What a Kite action may change: its status, the book, the core's view, the vault. */
export const KITE_STALE = [KEYS.kite, KEYS.portfolio, KEYS.coreState, KEYS.capability, KEYS.secretStatus] as const;
/** What a channel action may change: the vault and the gateway's own state. */
export const GATEWAY_STALE = [KEYS.secretStatus, ["gateway.state"]] as const;

// The multi-step deletes name their commands as data.
const hostInvoke: Invoke = (cmd, args) => (invoke as (cmd: string, args?: unknown) => Promise<unknown>)(cmd, args);

export const cancelBrokerLogin = (requestId: number) => invoke("broker_auth_cancel", { requestId });

/** Switches the Kite key and its session token together. */
export async function pauseKite(enabled: boolean): Promise<void> {
  for (const name of [KITE_KEY, KITE_TOKEN]) await invoke("secret_set_enabled", { scope: "portfolio", name, enabled });
}

export const disconnectKiteNow = (f: { connected: boolean; pinned: string | null }) => disconnectKite(hostInvoke, f);

export const reloadGateway = () => settingsCall("gateway.reload", { body: {} });

export const saveChannel = (c: Channel, flag: string | null | undefined, typed: Readonly<Record<string, string>>) =>
  invoke("secret_set_many", { scope: "gateway", values: channelSaveValues(c, flag, typed) });

export const switchChannel = (c: Channel, on: boolean) => invoke("secret_set", { scope: "gateway", name: c.enable, value: on ? "1" : "0" });

export const removeChannel = (c: Channel) => deleteChannel(c, hostInvoke, reloadGateway);

/** The host's file chooser for a holdings CSV: null when cancelled, else the file or its error code. */
export const chooseCsvFile = () => settingsInvoke("import_csv", { extensions: ["csv", "txt"] });

// ---- the portfolio tab's one-click Kite login ----

/** The Kite names that must both be stored for the one-click login. */
export const KITE_LOGIN_NAMES = [KITE_KEY, KITE_SECRET] as const;

export const useKiteStatus = (shown: boolean, pollMs: number) =>
  useQuery({ queryKey: KEYS.kite, queryFn: () => settingsInvoke("kite_status"), enabled: shown, refetchInterval: shown ? pollMs : false });

/** Starts the browser login; once it settles, however it ended, the Kite status and every portfolio read are read again. */
export function useKiteLogin() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: () => settingsInvoke("kite_login_start", { expectedUserId: null, requestId: nextRequestId() }),
    onSettled: () => {
      void queryClient.invalidateQueries({ queryKey: KEYS.kite });
      void queryClient.invalidateQueries({ queryKey: KEYS.portfolio });
    },
  });
}

// ---- the connections pane's reads and its Kite sheet ----

/** The book's state, while the core is connected. */
export const useBookState = (connected: boolean) =>
  useQuery({
    queryKey: [...KEYS.portfolio, "state"],
    queryFn: async ({ signal }) => (await settingsCall("portfolio.state", { signal })).data,
    enabled: connected,
  });

/** Replaces the manual holdings with a CSV's rows. */
export const importHoldingsCsv = async (csv: string) => (await settingsCall("portfolio.syncCsv", { body: { csv, label: "manual" } })).data;

/** Reads the Kite book once to prove the stored credentials work. */
export const verifyKite = async () => (await settingsCall("portfolio.syncBroker", { body: { venue: "kite" } })).data;

/** The Kite status as the connections pane shows it, read every minute. */
export const useKiteStatusRow = () =>
  useQuery({ queryKey: KEYS.kite, queryFn: () => settingsInvoke("kite_status"), refetchInterval: 60_000, retry: false });

export type KiteCommand = "kite_credentials_entry" | "kite_login_start" | "kite_exchange";

/** One step of the Kite sheet; once it settles, however it ended, everything a Kite action may change is read again. */
export function useKiteCommand() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: ({ cmd, requestId, expectedUserId }: { cmd: KiteCommand; requestId: number; expectedUserId?: string }) =>
      settingsInvoke(cmd, { requestId, ...(expectedUserId ? { expectedUserId } : {}) }),
    onSettled: () => {
      for (const key of KITE_STALE) void queryClient.invalidateQueries({ queryKey: [...key] });
    },
  });
}

/** The gateway's stored values, asked afresh each time a channel sheet opens. */
export const useGatewayValues = () =>
  useQuery({ queryKey: ["settings", "gateway_values"], queryFn: () => settingsInvoke("gateway_values"), retry: false, staleTime: 0 });

/** The gateway's channels, read every 30 s while the core is connected. */
export const useGatewayChannels = (connected: boolean) =>
  useQuery({
    queryKey: ["gateway.state"],
    queryFn: async ({ signal }) => (await settingsCall("gateway.state", { signal })).data.channelList,
    enabled: connected,
    refetchInterval: 30_000,
  });
