// The chunk of the screens after a sign-in: setup with the provider
// catalogue, and onboarding.
import { useUi } from "../shell/store";

export { Setup } from "./first-run/Setup";
export { Onboarding } from "./first-run/Onboarding";

let rerun = false;

/**
 * Asks for the setup form at once, without the check that sends a connected
 * user straight back to the shell; it holds until setup is left.
 */
export function requestSetupRerun(): void {
  rerun = true;
  const stop = useUi.subscribe((s) => {
    if (s.phase === "setup") return;
    rerun = false;
    stop();
  });
}

/** Whether setup was asked for again by the user. */
export const setupRerun = (): boolean => rerun;
