// The launch: who is signed in, which phase fills the window, and the start
// of the research core for a signed-in user.
import { invoke } from "../host/host";
import { type ShellDeps, coreLoss, subscribeLaunchEvents } from "./reactions";
import { type Session, ui } from "./store";
import { useAppVersion } from "./version";

export const HOST_STARTUP_FAILED = "Host startup failed: ";

interface Bootstrap {
  app?: { version?: unknown; build?: unknown };
  account?: { email?: unknown; provider?: unknown } | null;
  auth_config?: { apple?: unknown };
  platform?: { linux_install?: { mode?: unknown } };
}

let launchAnswer: unknown = null;

/** The `bootstrap` answer the launch read, for the screens it leads to; null before it. */
export const launchBootstrap = (): unknown => launchAnswer;

const providerOf = (p: unknown): Session["provider"] => (p === "apple" || p === "email" ? p : "google");

/**
 * Runs the launch once; answers the function that ends its subscriptions.
 * Never leaves the page in "launching".
 */
export async function runLaunch(deps: ShellDeps): Promise<() => void> {
  let unsubscribe: () => void = () => {};
  try {
    unsubscribe = await subscribeLaunchEvents(deps);
    const generation = ui().sessionGeneration;
    const answer = ((await invoke("bootstrap")) ?? {}) as Bootstrap;
    launchAnswer = answer;
    if (ui().sessionGeneration !== generation) return unsubscribe;
    if (typeof answer.app?.version === "string") {
      const build = answer.app.build;
      useAppVersion.getState().set(answer.app.version, typeof build === "number" || typeof build === "string" ? build : null);
    }
    ui().setAppleAvailable(answer.auth_config?.apple === true);
    if (answer.platform?.linux_install?.mode === "editable") {
      ui().setPhase("unpacked");
      return unsubscribe;
    }
    const account = answer.account;
    if (!account || typeof account.email !== "string") {
      ui().setPhase("sign-in");
      return unsubscribe;
    }
    ui().signIn(account.email, providerOf(account.provider), null);
    ui().setConn("connecting", "starting");
    try {
      await invoke("core_ensure_started");
    } catch (reason) {
      if (ui().sessionGeneration !== generation) return unsubscribe;
      coreLoss(deps, "failed", String(reason));
      ui().setPhase("sign-in");
      return unsubscribe;
    }
    if (ui().sessionGeneration !== generation) return unsubscribe;
    ui().setConn("connected", "ready");
    ui().setPhase(ui().setupCompletedVersion ? "shell" : "setup");
  } catch (reason) {
    ui().setPhase("sign-in");
    ui().setError(HOST_STARTUP_FAILED + String(reason));
  }
  return unsubscribe;
}
