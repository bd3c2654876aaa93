// Signing out from settings or the account menu: the page goes to sign-in at
// once, and the host's sign-out follows; its refusal lands on the error line.
import { invoke } from "../../../host/host";
import { cancelAllOperations } from "../../../shell/bridge";
import { queryClient } from "../../../shell/runtime";
import { ui } from "../../../shell/store";
import { failureText } from "../../../shared/schemas";

/** Cancels what is in flight, empties the read cache and signs out locally. */
export function leaveLocally(): void {
  cancelAllOperations();
  queryClient.clear();
  ui().signOut();
}

export async function signOutNow(): Promise<void> {
  if (ui().signingOut) return;
  ui().setSigningOut(true);
  try {
    leaveLocally();
    await invoke("sign_out");
  } catch (reason) {
    ui().setError(failureText(reason));
  } finally {
    ui().setSigningOut(false);
  }
}
