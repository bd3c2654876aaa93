// The one-click Kite sign-in: shown when both Kite names are in the vault and
// the session is not connected and fresh. After the login settles the Kite
// status and every portfolio read are read again.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { nextRequestId } from "../../shell/requestIds";
import { settingsInvoke } from "../settings/api/answers";
import { KEYS, useSecretStatus } from "../settings/api/reads";
import { PORTFOLIO_KEYS } from "./api/reads";

export const KITE_NAMES = ["PORTFOLIO_KITE_API_KEY", "ZERODHA_KITE_API_SECRET"] as const;
const KITE_POLL_MS = 60_000;
export const KITE_FAILED_TEXT = "The Kite login did not finish.";

/** Whether the button shows: both names stored, and no connected-and-fresh session. */
export function kiteButtonShown(names: Record<string, { present: boolean }> | undefined, status: { connected: boolean; fresh: boolean } | undefined): boolean {
  const both = KITE_NAMES.every((n) => names?.[n]?.present === true);
  return both && !(status?.connected === true && status.fresh === true);
}

export function KiteButton({ shown, onError }: { shown: boolean; onError(text: string | null): void }) {
  const queryClient = useQueryClient();
  const names = useSecretStatus("portfolio", KITE_NAMES);
  const status = useQuery({
    queryKey: KEYS.kite,
    queryFn: () => settingsInvoke("kite_status"),
    enabled: shown,
    refetchInterval: shown ? KITE_POLL_MS : false,
  });
  const [running, setRunning] = useState(false);
  if (!shown || !kiteButtonShown(names.data, status.data)) return null;
  const login = async () => {
    setRunning(true);
    onError(null);
    try {
      const answer = await settingsInvoke("kite_login_start", { expectedUserId: null, requestId: nextRequestId() });
      if (answer?.ok === false && answer.cancelled !== true) onError(KITE_FAILED_TEXT);
    } catch (reason) {
      onError(reason instanceof Error ? reason.message : String(reason));
    } finally {
      setRunning(false);
      void queryClient.invalidateQueries({ queryKey: KEYS.kite });
      void queryClient.invalidateQueries({ queryKey: PORTFOLIO_KEYS.all });
    }
  };
  return (
    <button type="button" disabled={running} onClick={() => void login()}>
      {running ? "Kite…" : "Kite"}
    </button>
  );
}
