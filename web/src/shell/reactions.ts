// The shell's reactions to the host's core and account events, and the core
// loss they share with the launch.
import type { QueryClient } from "@tanstack/react-query";
import { listen } from "../host/host";
import { cancelAllOperations } from "./bridge";
import { type CoreState, ui } from "./store";

export const CORE_STOPPED_TEXT = "The research core stopped. Restart it to reconnect.";

export interface ShellDeps {
  queryClient: QueryClient;
  /** Whether the update notice's state is retiring (an update is being prepared). */
  updateRetiring(): boolean;
}

/** Cancels core requests in flight, retires the run and cancels reads in flight. */
export function dropInFlight(deps: ShellDeps): void {
  cancelAllOperations();
  ui().retireRun();
  void deps.queryClient.cancelQueries();
}

export function coreLoss(deps: ShellDeps, state: CoreState, detail: string | null): void {
  dropInFlight(deps);
  const s = ui();
  s.setConn("disconnected", state);
  if (s.session && !s.signingOut && !deps.updateRetiring()) s.setLaunchError(detail || CORE_STOPPED_TEXT);
}

const detailOf = (payload: unknown): string | null => {
  const detail = payload && typeof payload === "object" ? (payload as { detail?: unknown }).detail : null;
  return typeof detail === "string" && detail !== "" ? detail : null;
};

/** The reaction to one event; unknown events change nothing. */
export function reactTo(deps: ShellDeps, event: string, payload: unknown): void {
  const s = ui();
  switch (event) {
    case "core://starting":
      dropInFlight(deps);
      s.setConn("connecting", "starting");
      break;
    case "core://ready":
      s.setConn("connecting", "hydrating");
      break;
    case "core://hydrated":
      if (s.session && !s.signingOut) {
        s.setConn("connected", "ready");
        void deps.queryClient.invalidateQueries();
      }
      break;
    case "core://hydration-failed":
      coreLoss(deps, "failed", detailOf(payload));
      break;
    case "core://crashed":
      coreLoss(deps, "crashed", detailOf(payload));
      break;
    case "core://restart-exhausted":
      coreLoss(deps, "restart-exhausted", detailOf(payload));
      break;
    case "core://status": {
      const state = payload && typeof payload === "object" ? (payload as { state?: unknown }).state : null;
      if (state === "stopped") coreLoss(deps, "stopped", null);
      break;
    }
    case "core://degraded":
      s.setConn("connected", "degraded");
      s.setError(detailOf(payload));
      break;
    case "account://signed-out":
      dropInFlight(deps);
      deps.queryClient.clear();
      s.signOut();
      break;
    case "secrets://changed":
      void deps.queryClient.invalidateQueries();
      break;
    case "plugins://rearm": {
      const failures = payload && typeof payload === "object" ? (payload as { failures?: unknown }).failures : null;
      const lines = Array.isArray(failures) ? failures.map(String) : [];
      s.setPluginRearmError(lines.length > 0 ? lines.join("\n") : null);
      break;
    }
  }
}

export const LAUNCH_EVENTS = [
  "core://starting",
  "core://ready",
  "core://hydrated",
  "core://hydration-failed",
  "core://degraded",
  "core://crashed",
  "core://restart-exhausted",
  "core://status",
  "account://signed-out",
  "secrets://changed",
  "plugins://rearm",
] as const;

/** Subscribes to the eleven launch events; answers once all are in place, with the function that ends them. */
export async function subscribeLaunchEvents(deps: ShellDeps): Promise<() => void> {
  const stops = await Promise.all(LAUNCH_EVENTS.map((name) => listen(name, (e) => reactTo(deps, name, e.payload))));
  return () => {
    for (const stop of stops) stop().catch(() => {});
  };
}

/** The restart of the engine from the chip, the banner or a surface. */
export async function restartEngine(deps: ShellDeps, invokeRestart: () => Promise<unknown>): Promise<void> {
  cancelAllOperations();
  ui().setConn("connecting", "starting");
  try {
    await invokeRestart();
  } catch (reason) {
    ui().setConn("disconnected", "failed");
    ui().setLaunchError(String(reason));
  }
}
