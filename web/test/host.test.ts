import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { COMMANDS, EVENT_COMMANDS, GRANTS } from "../src/generated/commands";
import { NO_HOST, invoke, listen, setHostBridge } from "../src/host/host";
import { createFakeHost } from "../test-support/fakeHost.js";

const contract = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../contracts/commands.json"), "utf8")) as {
  commands: { name: string; windows: string[] }[];
  event_commands: { name: string; windows: string[] }[];
};

const fakeHost = (label: string, answers: Record<string, unknown> = {}) =>
  createFakeHost({ grants: [...GRANTS].map(([k, v]) => [k, [...v]]), label, answers });

afterEach(() => setHostBridge(null));

describe("generated command map", () => {
  it("lists every command of the contract in order, with its windows", () => {
    expect(Object.keys(COMMANDS)).toEqual(contract.commands.map((c) => c.name));
    for (const c of contract.commands) expect(COMMANDS[c.name as keyof typeof COMMANDS].windows).toEqual(c.windows);
    expect(EVENT_COMMANDS).toEqual(contract.event_commands.map((c) => c.name));
  });

  it("grants exactly the commands with a window, plus the event commands", () => {
    const expected = [...contract.commands, ...contract.event_commands].filter((c) => c.windows.length > 0);
    expect(GRANTS.size).toBe(74);
    expect(new Map([...GRANTS].map(([k, v]) => [k, [...v]]))).toEqual(new Map(expected.map((c) => [c.name, c.windows])));
    expect(GRANTS.has("menu_state_set")).toBe(false);
  });
});

describe("invoke through a fake host that enforces the grants", () => {
  const cases: [label: string, cmd: string, allowed: boolean][] = [
    ["main", "bootstrap", true],
    ["main", "tray_mirror_set", true],
    ["main", "core_restart", true],
    ["main", "quit_app", false],
    ["main", "show_main", false],
    ["main", "tray_mirror_get", false],
    ["main", "tray_popover_fit", false],
    ["main", "menu_state_set", false],
    ["tray", "quit_app", true],
    ["tray", "show_main", true],
    ["tray", "core_restart", true],
    ["tray", "tray_mirror_set", false],
    ["tray", "bootstrap", false],
    ["tray", "menu_state_set", false],
    ["main", "Show_Main", false],
    ["main", "plugin:clipboard-manager|read_text", false],
  ];
  it.each(cases)("from %s: %s allowed=%s", async (label, cmd, allowed) => {
    const host = fakeHost(label, { [cmd]: "answer" });
    setHostBridge(host.bridge);
    const call = invoke(cmd as "bootstrap");
    if (allowed) await expect(call).resolves.toBe("answer");
    else await expect(call).rejects.toBe(`Command ${cmd} not allowed by ACL`);
    expect(host.calls).toEqual([{ cmd, args: {}, label, refused: !allowed }]);
  });

  it("takes the label from the #tray fragment", async () => {
    const host = createFakeHost({ grants: [...GRANTS].map(([k, v]) => [k, [...v]]), answers: { quit_app: null } });
    setHostBridge(host.bridge);
    window.location.hash = "#tray";
    await expect(invoke("quit_app")).resolves.toBeNull();
    window.location.hash = "";
    await expect(invoke("quit_app")).rejects.toBe("Command quit_app not allowed by ACL");
  });

  it("delivers host events to listeners until they stop listening", async () => {
    const host = fakeHost("tray");
    setHostBridge(host.bridge);
    const seen: unknown[] = [];
    const stop = await listen<{ state: string }>("core://status", (e) => seen.push(e.payload));
    host.emit("core://status", { state: "ready" });
    await stop();
    host.emit("core://status", { state: "crashed" });
    expect(seen).toEqual([{ state: "ready" }]);
    expect(host.calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("refuses page emission under the host's namespaces", async () => {
    const host = fakeHost("main");
    await expect(host.bridge.invoke("plugin:event|emit", { event: "tray://mirror", payload: {} })).rejects.toBe(
      "Events under tray:// are the host's own.",
    );
    await expect(host.bridge.invoke("plugin:event|emit", { event: "page://ping", payload: 1 })).resolves.toBeNull();
  });

  it("rejects with a plain text when no host is reachable", async () => {
    await expect(invoke("bootstrap")).rejects.toBe(NO_HOST);
  });
});
