// The fake host with the generated grant table, installed as the page's bridge.
import { GRANTS } from "../src/generated/commands";
import { setHostBridge } from "../src/host/host";
import { createFakeHost } from "./fakeHost.js";

export type FakeHost = ReturnType<typeof createFakeHost>;

export function installFakeHost(
  options: {
    label?: string;
    answers?: Record<string, unknown>;
    failures?: Record<string, unknown>;
    operations?: Record<string, unknown>;
    hold?: string[];
    handlers?: Record<string, (args: any) => unknown>;
  } = {},
): FakeHost {
  const host = createFakeHost({ grants: [...GRANTS].map(([k, v]) => [k, [...v]]), label: "main", ...options });
  setHostBridge(host.bridge);
  return host;
}

/** The commands the page called, in order, without the event subscriptions. */
export const commandsOf = (host: FakeHost) =>
  host.calls.filter((c: { cmd: string }) => !c.cmd.startsWith("plugin:event|")).map((c: { cmd: string }) => c.cmd);

/** Lets pending promise callbacks run. */
export const settle = async (rounds = 10) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
};
