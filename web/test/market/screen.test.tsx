import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarketScreen } from "../../src/screens/market/MarketScreen";
import { MARKET_KEYS } from "../../src/screens/market/watcher";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { installFakeHost } from "../../test-support/host";

const NOW = Math.floor(Date.UTC(2026, 8, 14, 10, 0, 0) / 1000);
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function renderMarket(state: Record<string, unknown>, core: (operation: string, args: { query: any; body: any }) => unknown) {
  const calls: { operation: string; query: any; body: any }[] = [];
  installFakeHost({
    handlers: {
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
    fireEvent.click(screen.getByTitle("Open the HDFCBANK dossier in Research"));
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
});
