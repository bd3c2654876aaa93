import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarketScreen } from "../../src/screens/market/MarketScreen";
import { useMarketLocked } from "../../src/screens/market/api/lock";
import { MARKET_KEYS } from "../../src/screens/market/api/watcher";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { fixture } from "../../test-support/fixtures.js";
import { LRI, PDF, PDI, RLO, isolatedTexts, leakingTexts } from "../../test-support/bidi";
import { installFakeHost } from "../../test-support/host";

const NOW = Math.floor(Date.UTC(2026, 8, 14, 10, 0, 0) / 1000);
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function renderMarket(
  state: Record<string, unknown>,
  core: (operation: string, args: { query: any; body: any }) => unknown,
  handlers: Record<string, (args: any) => unknown> = {},
) {
  const calls: { operation: string; query: any; body: any }[] = [];
  installFakeHost({
    handlers: {
      ...handlers,
      core_request: (args: { operation: string; query: any; body: any }) => {
        calls.push(args);
        return core(args.operation, args);
      },
    },
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  client.setQueryData(MARKET_KEYS.state, { now_ts: NOW, ...state });
  render(
    <QueryClientProvider client={client}>
      <MarketScreen shown />
    </QueryClientProvider>,
  );
  return calls;
}

const report = {
  schema: "market_move/1",
  session_date: "2026-09-14",
  status: "complete",
  as_of: NOW - 600,
  day: { nifty: { close: 25000, change_pts: -120, change_pct: -0.48 } },
  ledger: [{ id: "HDFCBANK", pts: -80, display: "HDFC Bank" }],
  unexplained: { pts: -40 },
  reasons: [{ rank: 1, id: "a", title: "Banks slid on deposit costs", stocks: [{ symbol: "HDFCBANK", change_pct: -2.1 }] }],
  run: { trigger: "manual" },
};

beforeEach(() => {
  vi.useFakeTimers();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "market" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the market screen", () => {
  it("reads a bare report, opens a reason's stock in research, and shows a 429 as the call-budget text", async () => {
    const calls = renderMarket({ report: { run_id: "r1", session_date: "2026-09-14" } }, (op) => {
      if (op === "marketMove.report") return [200, report];
      if (op === "marketMove.run") return Promise.reject({ kind: "http", detail: "Too many requests", status: 429 });
      return [200, {}];
    });
    await advance(0);
    expect(screen.getByText("Where the points came from")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^HDFCBANK/ }));
    expect(screen.getByRole("button", { name: /^HDFCBANK/ }).getAttribute("data-tip"), "its tip").toBe("Open the HDFCBANK dossier in Research");
    expect(ui().selection, "research opened").toBe("research");

    fireEvent.click(screen.getByRole("button", { name: "Run again" }));
    await advance(0);
    expect(calls.find((c) => c.operation === "marketMove.run")?.body).toEqual({ trigger: "manual" });
    expect(screen.getByRole("alert").textContent).toBe("The model's call budget is used up for now. The report stays as it is.");
  });

  it("a refused run shows its code's text", async () => {
    renderMarket({ report: null, limits: { runs_cap: 5 } }, (op) =>
      op === "marketMove.run" ? [200, { ok: false, error_code: "run_cap" }] : [200, {}],
    );
    await advance(0);
    expect(screen.getByText("No report yet")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Run again" }));
    await advance(0);
    expect(screen.getByRole("alert").textContent).toBe(
      "All 5 model runs for this session are used. A run with unchanged inputs is still free.",
    );
  });

  it("follows a run's progress from the highest sequence until a terminal status", async () => {
    let seq = 0;
    const calls = renderMarket(
      { active_run: { id: "r9", trigger: "auto_close", started_ts: NOW - 65, stage: "queued" } },
      (op) => {
        if (op !== "marketMove.progress") return [200, {}];
        const events = Array.from({ length: 40 }, () => ({ seq: ++seq, stage: "harvest", harvest: { source: "NSE", done: seq, total: 200 }, receipts: seq }));
        return [200, { status: seq >= 120 ? "complete" : "running", events }];
      },
    );
    await advance(0);
    expect(screen.getByText("Reading today's market · automatic after the close")).toBeTruthy();
    await advance(10_000);
    const progress = calls.filter((c) => c.operation === "marketMove.progress").map((c) => c.query.after);
    expect(progress, "after = the highest sequence; stops at a terminal status").toEqual(["0", "40", "80"]);
    expect(screen.getByText("Step 2 of 9 · Harvest")).toBeTruthy();
    expect(screen.getByText("Reading NSE · 120 of 200")).toBeTruthy();
    expect(screen.getByText("120"), "receipts from the last event").toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
  });

  it("a tab shown again goes on after the last event it read", async () => {
    const calls: { operation: string; query: any }[] = [];
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string; query: any }) => {
          calls.push(args);
          if (args.operation !== "marketMove.progress") return [200, {}];
          const after = Number(args.query.after);
          const events = [1, 2].map((n) => ({ seq: after + n, stage: "harvest", harvest: { source: "NSE", done: after + n, total: 200 } }));
          return [200, { status: "running", events }];
        },
      },
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    client.setQueryData(MARKET_KEYS.state, { now_ts: NOW, active_run: { id: "r9", trigger: "manual", started_ts: NOW - 5, stage: "harvest" } });
    const tree = (shown: boolean) => (
      <QueryClientProvider client={client}>
        <MarketScreen shown={shown} />
      </QueryClientProvider>
    );
    const view = render(tree(true));
    await advance(2_500);
    view.rerender(tree(false));
    await advance(5_000);
    view.rerender(tree(true));
    await advance(100);
    const after = calls.filter((c) => c.operation === "marketMove.progress").map((c) => c.query.after);
    expect(after).toEqual(["0", "2", "4"]);
    expect(screen.getByText("Reading NSE · 6 of 200")).toBeTruthy();
  });
});

describe("the market screen's report and controls", () => {
  const data = (name: string, caseName: string) => fixture(name, caseName).data;

  it("draws a full report: reasons with channel, sectors, strength and receipts; the four audiences; the changes; inputs; previous", async () => {
    const state = data("marketMove.state", "reported");
    const calls = renderMarket(state, (op) => (op === "marketMove.report" ? [200, data("marketMove.report", "full")] : [200, {}]));
    await advance(0);
    expect(screen.getByText("Mon 14 Sep · NSE close")).toBeTruthy();
    expect(screen.getByText("liquidity and flows · banks, NBFCs · strong strength · 1 receipt"), "rank 1 facts").toBeTruthy();
    expect(screen.getByText("sector specific · IT · moderate strength · 1 receipt"), "rank 2 facts").toBeTruthy();
    const ranks = [...document.querySelectorAll(".mm-reasons > li strong")].map((e) => e.textContent);
    expect(ranks, "sorted by rank").toEqual(["Banks slid on deposit costs", "IT steadied on a weaker rupee"]);
    expect(screen.getByRole("heading", { name: "Bad for markets, good for people" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Good for markets, bad for people" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Good for markets and people" }), "empty groups are left out").toBeNull();
    expect(screen.getByText("Since the last run: HDFC Bank's filing added; the IT reason moved up.")).toBeTruthy();

    const link = (name: string) => screen.getByText(name).closest("a")?.getAttribute("href") ?? null;
    expect(link("HDFC Bank filing"), "https receipt").toBe("https://nse.example/filing/1");
    expect(link("Rupee fixing"), "a receipt with user info is not a link").toBeNull();
    expect(link("FIIs sold ₹1,520 cr"), "https input").toBe("https://nse.example/fii");
    expect(link("2 block deals"), "an http input is not a link").toBeNull();
    expect(screen.getByText("Ran manually 14:50 IST · 2 sources · 12 claims checked, 3 dropped · Research, not advice.")).toBeTruthy();
    expect(screen.getByText("Previous report · Fri 11 Sep")).toBeTruthy();
    expect(screen.getByText("Metals lifted the index")).toBeTruthy();
    expect(calls.filter((c) => c.operation === "marketMove.report").length, "the report is read once").toBe(1);
  });

  it("a partial report adds its pending families to the caption", async () => {
    renderMarket(data("marketMove.state", "reported"), (op) => (op === "marketMove.report" ? [200, data("marketMove.report", "partial")] : [200, {}]));
    expect(screen.queryByText("No report yet"), "not while the named report is read").toBeNull();
    expect(screen.getByText("Reading the market report")).toBeTruthy();
    await advance(0);
    expect(screen.getByText(/ · Run again once news is out$/)).toBeTruthy();
  });

  it("an unreadable report says so with its reason, and Try again reads it again", async () => {
    let fail = true;
    const calls = renderMarket(data("marketMove.state", "reported"), (op) => {
      if (op !== "marketMove.report") return [200, {}];
      if (fail) return Promise.reject({ kind: "http", detail: "The engine answered 500.", status: 500 });
      return [200, data("marketMove.report", "full")];
    });
    await advance(0);
    expect(screen.getByText("The report could not be read")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await advance(0);
    expect(screen.getByRole("heading", { name: "Banks dragged the Nifty lower" })).toBeTruthy();
    expect(screen.queryByText("The report could not be read")).toBeNull();
    expect(calls.filter((c) => c.operation === "marketMove.report").length).toBe(2);
  });

  it("Stop cancels the run by its id and re-reads the state", async () => {
    const calls = renderMarket(data("marketMove.state", "running"), (op) => {
      if (op === "marketMove.progress") return [200, data("marketMove.progress", "running")];
      if (op === "marketMove.cancel") return [200, data("marketMove.cancel", "ok")];
      if (op === "marketMove.state") return [200, data("marketMove.state", "reported")];
      return [200, {}];
    });
    await advance(0);
    expect(screen.getByText("Step 2 of 9 · Harvest")).toBeTruthy();
    expect(screen.getByText("Reading NSE filings · 12 of 40")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await advance(0);
    expect(calls.filter((c) => c.operation === "marketMove.cancel").map((c) => c.body)).toEqual([{ id: "run-14-2" }]);
    expect(calls.filter((c) => c.operation === "marketMove.state").length, "state re-read after Stop").toBe(1);
    expect(screen.queryByRole("button", { name: "Stop" }), "the re-read state has no run").toBeNull();
  });

  const failedStops: [name: string, answer: () => unknown, shown: string][] = [
    ["a 429 is the call budget", () => Promise.reject({ kind: "http", detail: "Too many requests", status: 429 }), "The model's call budget is used up for now. The report stays as it is."],
    ["a transport failure shows its text", () => Promise.reject({ kind: "transport", detail: "The core did not answer." }), "The core did not answer."],
    ["a refusal shows its code", () => [200, { ok: false, error_code: "not_running" }], "The core refused the run (not running)."],
    ["a refusal without a code", () => [200, { ok: false }], "The core refused the run."],
  ];
  it.each(failedStops)("a failed Stop says so, and the run stays: %s", async (name, answer, shown) => {
    const calls = renderMarket(data("marketMove.state", "running"), (op) => {
      if (op === "marketMove.progress") return [200, data("marketMove.progress", "running")];
      if (op === "marketMove.cancel") return answer();
      if (op === "marketMove.state") return [200, data("marketMove.state", "running")];
      return [200, {}];
    });
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await advance(0);
    expect(calls.filter((c) => c.operation === "marketMove.state").length, `${name}: state re-read`).toBe(1);
    expect(screen.getByRole("alert").textContent, name).toBe(shown);
    expect(screen.getByRole("button", { name: "Stop" }), name).toBeTruthy();
  });

  it("a Stop that succeeds after a refused one takes the refusal away", async () => {
    let refuse = true;
    let running = true;
    renderMarket(data("marketMove.state", "running"), (op) => {
      if (op === "marketMove.progress") return [200, data("marketMove.progress", "running")];
      if (op === "marketMove.cancel") {
        if (refuse) return [200, { ok: false, error_code: "not_running" }];
        running = false;
        return [200, data("marketMove.cancel", "ok")];
      }
      if (op === "marketMove.state") return [200, data("marketMove.state", running ? "running" : "reported")];
      return [200, {}];
    });
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await advance(0);
    expect(screen.getByRole("alert").textContent, "the refusal").toBe("The core refused the run (not running).");
    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await advance(0);
    expect(screen.queryByRole("alert"), "after the Stop that worked").toBeNull();
  });

  // The state names a report, but the engine is not up to read it: nothing is
  // being read, so the screen says why not rather than "Reading".
  const notUp: [conn: "disconnected" | "connecting", title: string, text: string][] = [
    ["disconnected", "Engine offline", "The report opens once the engine reconnects."],
    ["connecting", "Starting the engine…", "The report opens once the local engine is running."],
  ];
  it.each(notUp)("first shown while %s with a report named: its offline text, nothing read", async (conn, title, text) => {
    useUi.setState({ conn });
    const calls = renderMarket(data("marketMove.state", "reported"), () => [200, {}]);
    await advance(0);
    expect(screen.queryByText("Reading the market report"), conn).toBeNull();
    expect(screen.getByText(title), conn).toBeTruthy();
    expect(screen.getByText(text), conn).toBeTruthy();
    expect(calls.filter((c) => c.operation === "marketMove.report"), `${conn}: no read`).toEqual([]);
  });

  // Offline, the screen offers the restart; once pressed it says the engine is
  // starting and offers it no more until the attempt fails.
  it("offline offers Restart engine, which starts the engine and is gone while it starts", async () => {
    useUi.setState({ conn: "disconnected" });
    let restarts = 0;
    let fail: (reason: unknown) => void = () => {};
    renderMarket(data("marketMove.state", "reported"), () => [200, {}], {
      core_restart: () => {
        restarts += 1;
        return new Promise((_, reject) => (fail = reject));
      },
    });
    await advance(0);
    expect(screen.getByText("Engine offline")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Restart engine" }));
    await advance(0);
    expect(restarts, "one restart asked").toBe(1);
    expect(screen.getByText("Starting the engine…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Restart engine" }), "no second restart while starting").toBeNull();
    fail("the runtime is missing");
    await advance(0);
    expect(screen.getByText("Engine offline"), "after the failed attempt").toBeTruthy();
    expect(screen.getByRole("button", { name: "Restart engine" }), "offered again").toBeTruthy();
  });

  it("progress shows the run's harvest again once 64 later events push the early one out", async () => {
    let answer = 0;
    const calls = renderMarket({ active_run: { id: "r7", stage: "harvest", started_ts: NOW, harvest: { source: "state feed", done: 0, total: 5 } } }, (op) => {
      if (op !== "marketMove.progress") return [200, {}];
      answer += 1;
      if (answer === 1) return [200, { status: "running", events: [{ seq: 1, stage: "harvest", harvest: { source: "NSE", done: 1, total: 2 } }] }];
      return [200, { status: "running", events: Array.from({ length: 32 }, (_, i) => ({ seq: (answer - 2) * 32 + i + 2, stage: "harvest" })) }];
    });
    await advance(0);
    expect(screen.getByText("Reading NSE · 1 of 2")).toBeTruthy();
    await advance(2_000);
    expect(screen.getByText("Reading NSE · 1 of 2"), "63 events kept after it").toBeTruthy();
    await advance(2_000);
    expect(screen.getByText("Reading state feed · 0 of 5"), "pushed out").toBeTruthy();
    expect(calls.filter((c) => c.operation === "marketMove.progress").map((c) => c.query.after)).toEqual(["0", "1", "33"]);
  });
});

describe("the report's names", () => {
  it.each([
    ["an RLO", RLO, PDF],
    ["an LRI", LRI, PDI],
  ])("with %s turn nothing of the report's lines around", async (row, control, close) => {
    const named = {
      ...report,
      narrative: { headline: `Banks ${control}dragged the index` },
      ledger: [{ id: "HDFCBANK", pts: -80, display: `HDFC ${control}Bank` }],
      receipts: { r1: { title: `${control}Filing`, url: "https://nse.example/f" } },
      reasons: [
        {
          rank: 1,
          id: "a",
          title: `Banks ${control}slid`,
          plain: `Deposit ${control}costs rose`,
          receipts: ["r1"],
          market_impact: { direction: "down" },
          people_impact: { direction: "up" },
          stocks: [{ symbol: `${control}HDFCBANK`, change_pct: -2.1 }],
        },
      ],
    };
    renderMarket({ report: { run_id: "r1", session_date: "2026-09-14" } }, (op) => (op === "marketMove.report" ? [200, named] : [200, {}]));
    await advance(0);
    const shown = document.querySelector(".mm-report") as HTMLElement;
    expect(shown, row).toBeTruthy();
    expect(leakingTexts(shown), row).toEqual([]);
    const isolated = isolatedTexts(shown);
    expect(isolated.filter((t) => t === `Banks ${control}slid${close}`), `${row}: the title on its card and in its audience line`).toHaveLength(2);
    expect(isolated, `${row}: the stock's button`).toContain(`${control}HDFCBANK${close}`);
    expect(screen.getByRole("button", { name: `${control}HDFCBANK${close} -2.1%` }), row).toBeTruthy();
    expect(shown.textContent, row).toContain(`Banks ${control}slid${close}: ▼ Bad for markets · ▲ Good for people`);
  });
});

describe("the toolbar's market lock", () => {
  it("follows the clock phase of the state entry, without asking the core", () => {
    const host = installFakeHost();
    const client = new QueryClient();
    const { result } = renderHook(() => useMarketLocked(client));
    const rows: [string, unknown, boolean][] = [
      ["no state yet", undefined, false],
      ["locked", { clock: { phase: "locked", unlocks_at: NOW + 60 } }, true],
      ["unlocked", { clock: { phase: "open" } }, false],
      ["a state without a clock", { report: null }, false],
    ];
    for (const [name, state, want] of rows) {
      if (state !== undefined) act(() => void client.setQueryData(MARKET_KEYS.state, state));
      expect(result.current, name).toBe(want);
    }
    expect(host.calls, "no host calls").toEqual([]);
  });
});
