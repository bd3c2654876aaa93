// Finishing a sign-in: the host must confirm the account, then the research
// core starts and the page moves on. Shared by every way to sign in.
import { invoke } from "../../host/host";
import { ui } from "../../shell/store";
import { invokeChecked } from "../../shared/answers";
import { failureText } from "../../shared/schemas";
import { providerOf } from "./rules";

export const NOT_SAVED = "The sign-in session was not saved. Try again.";

/**
 * Starts the research core for the signed-in user. A sign-out meanwhile
 * (a new session generation) leaves everything to it; a rejection stays on
 * the sign-in screen with the launch error.
 */
export async function startCore(): Promise<void> {
  const generation = ui().sessionGeneration;
  ui().setConn("connecting", "starting");
  try {
    await invoke("core_ensure_started");
  } catch (reason) {
    if (ui().sessionGeneration !== generation) return;
    ui().setConn("disconnected", "failed");
    ui().setLaunchError(failureText(reason));
    return;
  }
  if (ui().sessionGeneration !== generation) return;
  ui().setConn("connected", "ready");
  ui().setError(null);
  ui().setPhase(ui().setupCompletedVersion ? "shell" : "setup");
}

/**
 * Confirms the account with `bootstrap` and starts the core. Answers the
 * error line's text, or null. `current` says whether the attempt that
 * asked is still the newest one.
 */
export async function finishSignIn(current: () => boolean, onStarting: () => void): Promise<string | null> {
  let account;
  try {
    account = (await invokeChecked("bootstrap")).account;
  } catch (reason) {
    return current() ? failureText(reason) : null;
  }
  if (!current()) return null;
  if (!account) return NOT_SAVED;
  ui().signIn(account.email, providerOf(account.provider), null);
  onStarting();
  await startCore();
  return null;
}
