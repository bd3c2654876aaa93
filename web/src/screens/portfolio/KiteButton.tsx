// The one-click Kite sign-in: shown when both Kite names are in the vault and
// the session is not connected and fresh. After the login settles the Kite
// status and every portfolio read are read again.
import { KITE_LOGIN_NAMES as KITE_NAMES, useKiteLogin, useKiteStatus } from "../settings/api/connectionCalls";
import { useSecretStatus } from "../settings/api/reads";

const KITE_POLL_MS = 60_000;
export const KITE_FAILED_TEXT = "The Kite login did not finish.";

/** Whether the button shows: both names stored, and no connected-and-fresh session. */
export function kiteButtonShown(names: Record<string, { present: boolean }> | undefined, status: { connected: boolean; fresh: boolean } | undefined): boolean {
  const both = KITE_NAMES.every((n) => names?.[n]?.present === true);
  return both && !(status?.connected === true && status.fresh === true);
}

export function KiteButton({ shown, onError }: { shown: boolean; onError(text: string | null): void }) {
  const names = useSecretStatus("portfolio", KITE_NAMES);
  const status = useKiteStatus(shown, KITE_POLL_MS);
  const kiteLogin = useKiteLogin();
  const running = kiteLogin.isPending;
  if (!shown || !kiteButtonShown(names.data, status.data)) return null;
  const login = async () => {
    onError(null);
    try {
      const answer = await kiteLogin.mutateAsync();
      if (answer?.ok === false && answer.cancelled !== true) onError(KITE_FAILED_TEXT);
    } catch (reason) {
      onError(reason instanceof Error ? reason.message : String(reason));
    }
  };
  return (
    <button type="button" disabled={running} onClick={() => void login()}>
      {running ? "Kite…" : "Kite"}
    </button>
  );
}
