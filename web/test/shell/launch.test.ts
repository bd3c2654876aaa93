import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke, setHostBridge } from "../../src/host/host";
import { callOperation } from "../../src/shell/bridge";
import { runLaunch } from "../../src/shell/launch";
import { beginMainPage, startMainPage } from "../../src/shell/start";
import { CORE_STOPPED_TEXT, LAUNCH_EVENTS, type ShellDeps, reactTo, restartEngine } from "../../src/shell/reactions";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { useAppVersion } from "../../src/shell/version";
import { chipModel } from "../../src/status/chip";
import { commandsOf, installFakeHost, settle } from "../../test-support/host";

const ACCOUNT = { email: "a@b.c", provider: "email", connected_since: "1700000000" };
const boot = (extra: object = {}) => ({ app: { version: "0.2.18", build: 7 }, account: null, auth_config: { apple: false }, platform: { linux_install: { mode: "deb" } }, ...extra });

let retiring = false;
const deps = (): ShellDeps => ({ queryClient: new QueryClient(), updateRetiring: () => retiring });

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL });
  retiring = false;
});
afterEach(() => setHostBridge(null));

describe("the launch", () => {
  type Row = {
    name: string;
    bootstrap: unknown | { reject: string };
    core?: { reject: string };
    setupDone?: boolean;
    phase: string;
    lastError?: string | null;
    launchError?: string | null;
    conn?: string;
    calls: string[];
  };
  const rows: Row[] = [
    { name: "editable install", bootstrap: boot({ platform: { linux_install: { mode: "editable" } }, account: ACCOUNT }), phase: "unpacked", calls: ["bootstrap"] },
    { name: "no account", bootstrap: boot(), phase: "sign-in", lastError: null, calls: ["bootstrap"] },
    {
      name: "core rejects",
      bootstrap: boot({ account: ACCOUNT }),
      core: { reject: "The runtime is missing." },
      phase: "sign-in",
      launchError: "The runtime is missing.",
      conn: "disconnected",
      calls: ["bootstrap", "core_ensure_started"],
    },
    { name: "setup done", bootstrap: boot({ account: ACCOUNT }), setupDone: true, phase: "shell", conn: "connected", launchError: null, calls: ["bootstrap", "core_ensure_started"] },
    { name: "setup not done", bootstrap: boot({ account: ACCOUNT }), phase: "setup", conn: "connected", calls: ["bootstrap", "core_ensure_started"] },
    {
      name: "bootstrap rejects",
      bootstrap: { reject: "Command bootstrap not allowed by ACL" },
      phase: "sign-in",
      lastError: "Host startup failed: Command bootstrap not allowed by ACL",
      calls: ["bootstrap"],
    },
  ];
  it.each(rows)("$name", async (row) => {
    if (row.setupDone) ui().setSetupCompletedVersion("0.2.0");
    const reject = (v: unknown) => v && typeof v === "object" && "reject" in v;
    const host = installFakeHost({
      handlers: {
        bootstrap: () => (reject(row.bootstrap) ? Promise.reject((row.bootstrap as { reject: string }).reject) : row.bootstrap),
        core_ensure_started: () => (row.core ? Promise.reject(row.core.reject) : null),
      },
    });
    await runLaunch(deps());
    const s = ui();
    expect(s.phase, row.name).toBe(row.phase);
    if ("lastError" in row) expect(s.lastError, row.name).toBe(row.lastError);
    if ("launchError" in row) expect(s.launchError, row.name).toBe(row.launchError);
    if (row.conn) expect(s.conn, row.name).toBe(row.conn);
    expect(commandsOf(host), row.name).toEqual(row.calls);
    // All eleven subscriptions were in place before bootstrap.
    const listens = host.calls.filter((c: { cmd: string }) => c.cmd === "plugin:event|listen").map((c: { args: { event: string } }) => c.args.event);
    expect(listens, row.name).toEqual([...LAUNCH_EVENTS]);
    expect(host.calls.findIndex((c: { cmd: string }) => c.cmd === "bootstrap"), row.name).toBe(11);
  });

  it("takes the version, Apple availability and the account's provider", async () => {
    installFakeHost({ answers: { bootstrap: boot({ account: { ...ACCOUNT, provider: "github" }, auth_config: { apple: true } }), core_ensure_started: null } });
    await runLaunch(deps());
    expect([useAppVersion.getState().version, useAppVersion.getState().build]).toEqual(["0.2.18", 7]);
    expect(ui().appleAvailable).toBe(true);
    expect(ui().session).toEqual({ email: "a@b.c", provider: "google", exp: null });
  });

  it("stops when the session generation changed during bootstrap", async () => {
    const host = installFakeHost({
      handlers: {
        bootstrap: () => {
          ui().signOut();
          return boot({ account: ACCOUNT });
        },
        core_ensure_started: () => null,
      },
    });
    await runLaunch(deps());
    expect(commandsOf(host)).toEqual(["bootstrap"]);
    expect(ui().session).toBeNull();
  });
});

describe("the launch begun at load", () => {
  const asked = (host: ReturnType<typeof installFakeHost>) => commandsOf(host).filter((c: string) => c === "bootstrap").length;
  const unlistens = (host: ReturnType<typeof installFakeHost>) => host.calls.filter((c: { cmd: string }) => c.cmd === "plugin:event|unlisten").length;

  it("asks bootstrap before the page starts, and the page's start takes it over", async () => {
    const host = installFakeHost({ answers: { bootstrap: boot() } });
    beginMainPage();
    await settle();
    expect(asked(host), "before the page's start").toBe(1);
    expect(ui().phase, "before the page's start").toBe("sign-in");
    const stop = startMainPage();
    try {
      await settle();
      expect(asked(host), "the page's start asks no second time").toBe(1);
    } finally {
      stop();
    }
    await settle();
    expect(unlistens(host), "the page's end ends the early launch's subscriptions").toBe(LAUNCH_EVENTS.length);
    // The phase the early launch reached is recorded like any other.
    const recorded = host.calls.filter((c: { cmd: string }) => c.cmd === "diagnostics_event").map((c: { args: { event: string } }) => c.args.event);
    expect(recorded, "the interface events").toContain("phase.sign-in");

    // A page started again (a new root) runs a launch of its own.
    const again = startMainPage();
    try {
      await settle();
      expect(asked(host), "a second start").toBe(2);
    } finally {
      again();
    }
  });
});

describe("event reactions", () => {
  const signedIn = () => {
    ui().signIn("a@b.c", "google", null);
    ui().setConn("connected", "ready");
    ui().setPhase("shell");
  };

  it("a crash shows the banner with the detail, and nothing during a sign-out or a retiring update", () => {
    signedIn();
    reactTo(deps(), "core://crashed", { detail: "exit 3" });
    expect([ui().conn, ui().coreState, ui().launchError]).toEqual(["disconnected", "crashed", "exit 3"]);

    for (const [name, setup] of [
      ["signing out", () => ui().setSigningOut(true)],
      ["retiring update", () => (retiring = true)],
    ] as const) {
      useUi.setState({ ...INITIAL });
      retiring = false;
      signedIn();
      setup();
      reactTo(deps(), "core://crashed", { detail: "exit 3" });
      expect([ui().coreState, ui().launchError], name).toEqual(["crashed", null]);
    }
  });

  it("core://status: ready ignored, stopped is a core loss with the default text", () => {
    signedIn();
    reactTo(deps(), "core://status", { state: "ready" });
    expect([ui().conn, ui().launchError]).toEqual(["connected", null]);
    reactTo(deps(), "core://status", { state: "stopped" });
    expect([ui().conn, ui().coreState, ui().launchError]).toEqual(["disconnected", "stopped", CORE_STOPPED_TEXT]);
  });

  it("restart-exhausted and hydration-failed are core losses with their states", () => {
    signedIn();
    reactTo(deps(), "core://restart-exhausted", {});
    expect([ui().coreState, ui().launchError]).toEqual(["restart-exhausted", CORE_STOPPED_TEXT]);
    reactTo(deps(), "core://hydration-failed", { detail: "push failed" });
    expect([ui().coreState, ui().launchError]).toEqual(["failed", "push failed"]);
  });

  it("starting drops work in flight; hydrated connects only with a session and no sign-out running", async () => {
    let release!: (v: unknown) => void;
    installFakeHost({ handlers: { core_request: () => new Promise((r) => (release = r)) }, answers: { cancel_core_request: null } });
    signedIn();
    ui().claimRun("stock", "INFY");
    const pending = callOperation("state.get").catch((e) => e.kind);
    reactTo(deps(), "core://starting", {});
    release([200, {}]);
    expect(await pending).toBe("cancelled");
    expect([ui().conn, ui().coreState, ui().activeRun]).toEqual(["connecting", "starting", null]);
    reactTo(deps(), "core://ready", {});
    expect(ui().coreState).toBe("hydrating");

    ui().setSigningOut(true);
    reactTo(deps(), "core://hydrated", {});
    expect(ui().conn).toBe("connecting");
    ui().setSigningOut(false);
    reactTo(deps(), "core://hydrated", {});
    expect([ui().conn, ui().coreState]).toEqual(["connected", "ready"]);
  });

  it("hydrated after a signed-out event leaves the page unconnected", () => {
    signedIn();
    reactTo(deps(), "account://signed-out", {});
    reactTo(deps(), "core://hydrated", {});
    expect([ui().phase, ui().conn, ui().session]).toEqual(["sign-in", "disconnected", null]);
  });

  it("plugins://rearm: failures joined by line breaks, an empty list clears", () => {
    reactTo(deps(), "plugins://rearm", { failures: ["a failed", "b failed"] });
    expect(ui().pluginRearmError).toBe("a failed\nb failed");
    reactTo(deps(), "plugins://rearm", { failures: [] });
    expect(ui().pluginRearmError).toBeNull();
  });

  it("secrets://changed marks cached reads stale; degraded shows its detail", async () => {
    const d = deps();
    d.queryClient.setQueryData(["state"], { ok: 1 });
    expect(d.queryClient.getQueryState(["state"])?.isInvalidated).toBe(false);
    reactTo(d, "secrets://changed", {});
    await settle();
    expect(d.queryClient.getQueryState(["state"])?.isInvalidated).toBe(true);

    signedIn();
    reactTo(d, "core://degraded", { detail: "slow disk" });
    expect([ui().conn, ui().coreState, ui().lastError]).toEqual(["connected", "degraded", "slow disk"]);
    reactTo(d, "core://degraded", {});
    expect(ui().lastError).toBeNull();
  });
});

describe("the engine restart", () => {
  // What the status chip shows for the store as it is.
  const badge = () => {
    const s = ui();
    return chipModel({
      conn: s.conn, coreState: s.coreState, activeRun: s.activeRun, runWaiting: s.runWaiting, chatThinking: s.chatThinking,
      marketRun: s.marketRun, newsFetching: false, portfolioFetching: false,
    }).badge;
  };
  type Row = {
    name: string;
    restart: { reject: string } | { answer: null };
    conn: string;
    coreState: string;
    launchError?: string;
    badge: string;
  };
  const rows: Row[] = [
    {
      name: "the host refuses the restart",
      restart: { reject: "The research runtime is missing." },
      conn: "disconnected",
      coreState: "failed",
      launchError: "The research runtime is missing.",
      badge: "OFFLINE",
    },
    // The core's own events take it on from here.
    { name: "the host accepts the restart", restart: { answer: null }, conn: "connecting", coreState: "starting", badge: "STARTING" },
  ];
  it.each(rows)("$name", async (row) => {
    const host = installFakeHost({
      handlers: { core_restart: () => ("reject" in row.restart ? Promise.reject(row.restart.reject) : row.restart.answer) },
    });
    ui().signIn("a@b.c", "google", null);
    ui().setPhase("shell");
    reactTo(deps(), "core://crashed", { detail: "exit 3" });
    expect(badge(), `${row.name}: before`).toBe("OFFLINE");

    await restartEngine(deps(), () => invoke("core_restart"));
    expect(commandsOf(host), row.name).toEqual(["core_restart"]);
    expect([ui().conn, ui().coreState], row.name).toEqual([row.conn, row.coreState]);
    if (row.launchError !== undefined) expect(ui().launchError, row.name).toBe(row.launchError);
    expect(badge(), row.name).toBe(row.badge);
  });
});
