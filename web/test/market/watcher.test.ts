import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LIVE_REGION_ID } from "../../src/shell/announcer";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { MAX_TIMER_MS, startMarketWatcher, type Watcher } from "../../src/screens/market/api/watcher";
import { installFakeHost } from "../../test-support/host";

// The core's clock runs two hours behind the page's on purpose: every due
// time and countdown must follow the core's clock.
const CORE_NOW = Math.floor(Date.UTC(2026, 8, 14, 10, 0, 0) / 1000);
const PAGE_NOW = (CORE_NOW + 2 * 3600) * 1000;

interface Call {
  operation: string;
  query: Record<string, unknown> | null;
  body: unknown;
  at: number;
}

/** A fake core whose state answer the test rewrites; now_ts follows the fake time. */
function fakeCore(initial: Record<string, unknown>) {
  let state = initial;
  const calls: Call[] = [];
  const started = Date.now();
  installFakeHost({
    handlers: {
      core_request: (args: { operation: string; query: Record<string, unknown> | null; body: unknown }) => {
        const elapsed = (Date.now() - started) / 1000;
        calls.push({ operation: args.operation, query: args.query, body: args.body, at: Date.now() - started });
        if (args.operation === "marketMove.state") return [200, { now_ts: CORE_NOW + elapsed, ...state }];
        if (args.operation === "marketMove.progress") return [200, { status: "failed", error_code: "model_timeout", events: [] }];
        if (args.operation === "marketMove.run") return [200, { ok: true, run_id: "r-auto" }];
        return [200, {}];
      },
    },
  });
  return {
    calls,
    of: (operation: string) => calls.filter((c) => c.operation === operation),
    set: (next: Record<string, unknown>) => void (state = next),
  };
}

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const spoken = () => document.getElementById(LIVE_REGION_ID)?.textContent ?? "";
let watcher: Watcher | null = null;
const start = () => (watcher = startMarketWatcher({ queryClient: new QueryClient(), monotonic: () => Date.now() }));

beforeEach(() => {
  vi.useFakeTimers({ now: PAGE_NOW });
  document.body.innerHTML = `<div id="${LIVE_REGION_ID}"></div>`;
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "research" });
});
afterEach(() => {
  watcher?.stop();
  watcher = null;
  vi.useRealTimers();
});

describe("the watcher's memory", () => {
  it("marks new reports after the first answer, follows runs and reads a vanished run's outcome", async () => {
    const core = fakeCore({ report: { run_id: "r1", session_date: "2026-09-11" } });
    start();
    await advance(100);
    expect(ui().marketNew, "the first answer never marks new").toBe(false);

    ui().setMarketOutcome({ id: "old", status: "complete", detail: null });
    core.set({ report: { run_id: "r1" }, active_run: { id: "r2", trigger: "auto_close" } });
    await advance(60_000);
    expect(ui().marketRun, "the run in flight").toEqual({ id: "r2", trigger: "auto_close" });
    expect(ui().marketOutcome, "a new run clears the outcome").toBeNull();
    expect(spoken(), "announced as automatic").toBe("Reading today's market, automatically.");

    core.set({ report: { run_id: "r2", session_date: "2026-09-14" } });
    await advance(5_000);
    expect(ui().marketRun, "cleared").toBeNull();
    expect(core.of("marketMove.progress").map((c) => c.query), "read once from the start").toEqual([{ id: "r2", after: "0" }]);
    expect(ui().marketOutcome, "its status and error code").toEqual({ id: "r2", status: "failed", detail: "model_timeout" });
    expect(ui().marketNew, "a new report id marks new").toBe(true);
    expect(spoken()).toBe("Why the market moved: the report for Mon 14 Sep is ready.");

    // While the market tab is shown the mark is not raised.
    ui().select("market");
    core.set({ report: { run_id: "r3", session_date: "2026-09-14" } });
    await advance(60_000);
    expect(ui().marketNew, "ignored on the market tab").toBe(false);
    core.set({ report: { run_id: "r3" }, active_run: { id: "r4", trigger: "manual" } });
    await advance(60_000);
    expect(spoken(), "a manual run reads plainly").toBe("Reading today's market.");
  });
});

describe("due runs", () => {
  it("fire once when past due on the core's clock, not again on focus, and re-read the state", async () => {
    const core = fakeCore({ due: { trigger: "auto_close", at: CORE_NOW - 60 } });
    start();
    await advance(100);
    expect(core.of("marketMove.run").map((c) => c.body), "fired at start").toEqual([{ trigger: "auto_close" }]);
    expect(core.of("marketMove.state").length, "the state re-read after the run").toBe(2);
    window.dispatchEvent(new Event("focus"));
    await advance(61_000);
    expect(core.of("marketMove.run").length, "not again on focus or later answers").toBe(1);
  });

  it("a future due time fires on its timer, measured on the core's clock", async () => {
    // Two hours ahead of the page's clock it would already be past due.
    const core = fakeCore({ due: { trigger: "auto_evening", at: CORE_NOW + 30 } });
    start();
    await advance(29_000);
    expect(core.of("marketMove.run").length, "not before the core's time").toBe(0);
    await advance(2_000);
    expect(core.of("marketMove.run").map((c) => c.body), "fired at its time").toEqual([{ trigger: "auto_evening" }]);
  });

  it("are not started while a run is active", async () => {
    const core = fakeCore({ due: { trigger: "auto_close", at: CORE_NOW - 60 }, active_run: { id: "r1" } });
    start();
    await advance(10_000);
    expect(core.of("marketMove.run").length).toBe(0);
  });
});

describe("cadence", () => {
  const rows: [name: string, state: Record<string, unknown>, selection: "market" | "research", every: number][] = [
    ["run active on the market tab", { active_run: { id: "r1" } }, "market", 2_000],
    ["run active elsewhere", { active_run: { id: "r1" } }, "research", 5_000],
    ["no run", {}, "market", 60_000],
  ];
  for (const [name, state, selection, every] of rows) {
    it(name, async () => {
      useUi.setState({ selection });
      const core = fakeCore(state);
      start();
      await advance(100);
      const first = core.of("marketMove.state").length;
      await advance(every * 3);
      expect(core.of("marketMove.state").length - first, `${name}: three reads`).toBe(3);
    });
  }
  it("keeps reading with the window in the background", async () => {
    const core = fakeCore({});
    start();
    window.dispatchEvent(new Event("blur"));
    await advance(120_100);
    expect(core.of("marketMove.state").length).toBe(3);
  });
});

describe("the unlock timer", () => {
  it("re-reads the state 5 s after the unlock time and announces the unlock", async () => {
    const core = fakeCore({ clock: { phase: "locked", unlocks_at: CORE_NOW + 100 } });
    start();
    await advance(104_000);
    expect(core.of("marketMove.state").map((c) => Math.round(c.at / 1000)), "at 0 and the minute").toEqual([0, 60]);
    core.set({ clock: { phase: "open" } });
    await advance(1_000);
    expect(core.of("marketMove.state").map((c) => Math.round(c.at / 1000)), "at 105 s").toEqual([0, 60, 105]);
    await advance(100);
    expect(spoken()).toBe("Why the market moved: today's report is unlocked.");
  });

  it("caps its delay", async () => {
    const delays: number[] = [];
    const real = globalThis.setTimeout;
    const spy = vi.spyOn(globalThis, "setTimeout").mockImplementation(((fn: () => void, ms?: number) => {
      delays.push(ms ?? 0);
      return real(fn, ms);
    }) as typeof setTimeout);
    fakeCore({ clock: { phase: "locked", unlocks_at: CORE_NOW + 60 * 86400 } });
    start();
    await advance(100);
    spy.mockRestore();
    expect(Math.max(...delays), "no delay beyond the timer's range").toBe(MAX_TIMER_MS);
  });
});
