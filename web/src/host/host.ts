// The page's way to the host: the bridge that the window shell injects as
// window.__TARN__ (or a fake one in tests). Commands are typed by the
// generated map from contracts/commands.json; a refusal or failure rejects
// with the host's text.
import type { CommandArgs, CommandName } from "../generated/commands";

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface HostBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __TARN__?: HostBridge;
  }
}

let injected: HostBridge | null = null;

/** Replaces the bridge (tests); null returns to the shell's. */
export function setHostBridge(bridge: HostBridge | null): void {
  injected = bridge;
}

function bridge(): HostBridge | undefined {
  return injected ?? window.__TARN__;
}

export const NO_HOST = "The host is not reachable from this page.";

type ArgsOf<K extends CommandName> = CommandArgs[K] extends Record<string, never> ? [] : [args: CommandArgs[K]];

/** Calls a host command; rejects with the host's text (a string). */
export function invoke<K extends CommandName>(cmd: K, ...args: ArgsOf<K>): Promise<unknown> {
  const host = bridge();
  if (!host) return Promise.reject(NO_HOST);
  return host.invoke(cmd, args[0] ?? {});
}

/** Listens to a host event; answers the function that stops listening. */
export function listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<() => Promise<void>> {
  const host = bridge();
  if (!host) return Promise.reject(NO_HOST);
  return host.listen(event, handler as (event: HostEvent) => void);
}
