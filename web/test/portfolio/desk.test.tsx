import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PortfolioDesk } from "../../src/screens/portfolio/Portfolio";
import { indexMove } from "../../src/screens/portfolio/IndexTape";
import { cell } from "../../src/screens/portfolio/cells";
import type { Holding } from "../../src/screens/portfolio/api/schemas";
import { PORTFOLIO_KEYS, useOverview } from "../../src/screens/portfolio/api/reads";
import { createQueryClient } from "../../src/shell/queryClient";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { installFakeHost } from "../../test-support/host";

const ist = (y: number, m: number, d: number, hh: number, mm: number) => Date.UTC(y, m - 1, d, hh, mm) - 330 * 60_000;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "portfolio" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** The ledger's rows; a symbol also appears in its currency's allocation. */
const ledgerRows = { getByText: (text: string) => within(document.querySelector(".portfolio__rows") as HTMLElement).getByText(text) };

function wrapperWith() {
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return { client, wrapper };
}

describe("the overview poll", () => {
  it("follows the IST session, never overlaps a slow read, marks refetches background and stops while hidden", async () => {
    vi.setSystemTime(ist(2026, 12, 14, 10, 0));
    let reads = 0;
    let running = 0;
    let most = 0;
    installFakeHost({
      handlers: {
        core_request: async (args: { operation: string }) => {
          if (args.operation !== "portfolio.overview") return [200, {}];
          reads += 1;
          running += 1;
          most = Math.max(most, running);
          await new Promise((resolve) => setTimeout(resolve, 3_000));
          running -= 1;
          return [200, { holdings: [] }];
        },
      },
    });
    const { client, wrapper } = wrapperWith();
    const { rerender } = renderHook(({ shown }) => useOverview(shown), { wrapper, initialProps: { shown: true } });
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(most, "never two reads at once").toBe(1);
    // A 3 s read at a 1 s cadence: back to back, about five in 20 s.
    expect(reads, "reads in the session").toBeGreaterThanOrEqual(4);
    expect(reads, "reads in the session").toBeLessThanOrEqual(7);
    expect(client.getQueryCache().find({ queryKey: PORTFOLIO_KEYS.overview })?.meta?.background, "refetches are background").toBe(true);

    vi.setSystemTime(ist(2026, 12, 14, 15, 31));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    const afterClose = reads;
    await act(() => vi.advanceTimersByTimeAsync(61_000));
    expect(reads - afterClose, "every 30 s after 15:30").toBeLessThanOrEqual(3);
    expect(reads - afterClose, "every 30 s after 15:30").toBeGreaterThanOrEqual(1);

    rerender({ shown: false });
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    const hidden = reads;
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(reads - hidden, "no reads while hidden").toBe(0);
  });
});

const book = {
  holdings: [
    { id: 1, symbol: "TCS", exchange: "NSE", venue: "zerodha", currency: "INR", asset_class: "equity", qty: 5, price: 4000, market_value: 20000, price_source: "live", price_as_of: 1_800_000_000, has_cost_basis: true, cost: 15000, sparkline: [3900, 4000], spark_span: "daily" },
    { id: 2, symbol: "INFY", exchange: "NSE", venue: "zerodha", currency: "INR", asset_class: "equity", qty: 10, price: 1500, market_value: 15000, price_source: "close", price_as_of: 1_800_000_000, has_cost_basis: false, sparkline: [1400, 1500], spark_span: "daily" },
    { id: 3, symbol: "INR", venue: "zerodha", currency: "INR", asset_class: "cash", market_value: 5000 },
    { id: 4, symbol: "GOLDBEES", venue: "manual", asset_class: "fund", qty: 3 },
  ],
};

describe("the ledger", () => {
  it("sorts by header, opens the drawer and sends Ctrl+Enter to the research dossier", async () => {
    vi.setSystemTime(ist(2026, 12, 14, 20, 0));
    installFakeHost({ handlers: { core_request: (args: { operation: string }) => [200, args.operation === "portfolio.overview" ? book : {}] } });
    const { wrapper } = wrapperWith();
    render(<PortfolioDesk shown />, { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(100));

    const order = () => [...document.querySelectorAll(".portfolio__rows .portfolio__row strong")].map((e) => e.textContent);
    expect(screen.getByRole("button", { name: "Equities 2" })).toBeTruthy();
    expect(order(), "default order by holding").toEqual(["INFY", "TCS"]);
    expect(screen.getByText("PARTLY LIVE")).toBeTruthy();
    expect(screen.getByText("Cost basis covers 1 of 2 holdings; gain unavailable.")).toBeTruthy();
    expect(screen.getByText("UNCLASSIFIED HOLDINGS")).toBeTruthy();
    expect(screen.getByText("Classification unavailable")).toBeTruthy();

    fireEvent.click(screen.getByRole("columnheader", { name: "HOLDING" }));
    expect(order(), "holding toggled").toEqual(["TCS", "INFY"]);

    fireEvent.click(ledgerRows.getByText("INFY"));
    expect(ui().focusSymbol).toBe("INFY");
    expect(screen.getByRole("complementary", { name: "Holding" }).textContent).toContain("needs a cost basis");

    fireEvent.keyDown(window, { key: "Enter", ctrlKey: true });
    expect(ui().pendingNavigation).toEqual({ screen: "research", symbol: "INFY", exchange: "NSE" });
    expect(ui().selection).toBe("research");
  });

  it("shows the empty book with the way to connect a broker", async () => {
    installFakeHost({ handlers: { core_request: () => [200, { holdings: [] }] } });
    const { wrapper } = wrapperWith();
    render(<PortfolioDesk shown />, { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByText("No holdings yet")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Connect a broker" }));
    expect(ui().settingsPane).toBe("connections");
    expect(ui().selection).toBe("settings");
  });
});

describe("the tab's extras", () => {
  it("marks holdings with a dossier, selects it for research, clears a search and switches to comfortable rows", async () => {
    vi.setSystemTime(ist(2026, 12, 14, 20, 0));
    const dossiers = [
      { subject: "tcs", status: "complete", freshness: { state: "new_since_filed" } },
      { subject: "WIPRO", status: "open" },
    ];
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string }) => [200, args.operation === "portfolio.overview" ? book : args.operation === "research.state" ? { dossiers } : {}],
      },
    });
    const { wrapper } = wrapperWith();
    render(<PortfolioDesk shown />, { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(100));
    const row = (symbol: string) => ledgerRows.getByText(symbol).closest(".portfolio__row") as HTMLElement;
    expect(row("TCS").textContent, "a held symbol with a dossier").toContain("complete · news since");
    expect(row("INFY").textContent, "no dossier, no mark").not.toContain("complete");

    fireEvent.click(ledgerRows.getByText("INFY"));
    expect(ui().workspace["research:selected"], "a holding without a dossier selects none").toBeUndefined();
    fireEvent.click(ledgerRows.getByText("TCS"));
    expect(ui().workspace["research:selected"]).toBe("tcs");

    fireEvent.change(screen.getByRole("searchbox", { name: "Search holdings" }), { target: { value: "zzz" } });
    expect(screen.getByText("No holdings match “zzz”")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect((screen.getByRole("searchbox", { name: "Search holdings" }) as HTMLInputElement).value).toBe("");
    expect(ledgerRows.getByText("INFY")).toBeTruthy();

    const ledger = () => document.querySelector(".portfolio__ledger") as HTMLElement;
    expect(ledger().classList.contains("portfolio__ledger--comfortable"), "compact by default").toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Comfortable rows" }));
    expect(ledger().classList.contains("portfolio__ledger--comfortable")).toBe(true);
    expect(ui().workspace["portfolio:compact"]).toBe(false);
  });

  it("syncs every venue but the manual one, skips a failing venue, joins the warnings and reads the activity again", async () => {
    const asked: { operation: string; body: { venue?: string } | null }[] = [];
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string; body: { venue?: string } | null }) => {
          asked.push(args);
          switch (args.operation) {
            case "portfolio.activity":
              return [200, { transactions: [{ id: "t1", symbol: "TCS", side: "buy", qty: 1, price: 4000, executed_ts: 1_800_000_000 }] }];
            case "portfolio.state":
              return [200, { holdings: [{ venue: "manual" }, { venue: "kite" }, { venue: "upstox" }, { venue: "fyers" }] }];
            case "portfolio.syncActivity":
              if (args.body?.venue === "upstox") throw { kind: "http", detail: "upstox is down", status: 502 };
              return [200, { ok: true, warnings: [`${args.body?.venue}: partial history`] }];
            default:
              return [200, {}];
          }
        },
      },
    });
    useUi.setState({ workspace: { "portfolio:tab": "activity" } });
    const { wrapper } = wrapperWith();
    render(<PortfolioDesk shown />, { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.click(screen.getByRole("button", { name: "Sync" }));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(asked.filter((a) => a.operation === "portfolio.syncActivity").map((a) => a.body?.venue)).toEqual(["kite", "upstox", "fyers"]);
    expect(screen.getByText("kite: partial history · fyers: partial history")).toBeTruthy();
    expect(asked.filter((a) => a.operation === "portfolio.activity").length, "the first page read again").toBe(2);

    fireEvent.click(screen.getByRole("button", { name: "Sync" }));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(asked.filter((a) => a.operation === "portfolio.state").length, "the venues are kept for a minute").toBe(1);
  });
});

describe("allocation by currency", () => {
  it("lists each currency's five largest holdings and Other, as shares of that currency's own total", async () => {
    const held = (id: number, symbol: string, currency: string, market_value?: number) => ({ id, symbol, exchange: "NSE", currency, asset_class: "equity", price: 1, market_value });
    const holdings = [
      held(1, "TCS", "INR", 20_000),
      held(2, "INFY", "INR", 20_000),
      held(3, "HDFCBANK", "INR", 15_000),
      held(4, "ITC", "INR", 10_000),
      held(5, "SBIN", "INR", 10_000),
      held(6, "WIPRO", "INR", 8_000),
      held(7, "LT", "INR", 7_000),
      held(8, "TCS", "INR", 10_000),
      held(9, "AAPL", "USD", 600),
      held(10, "MSFT", "USD", 400),
      held(11, "NVDA", "USD"),
    ];
    installFakeHost({ handlers: { core_request: (args: { operation: string }) => [200, args.operation === "portfolio.overview" ? { holdings } : {}] } });
    const { wrapper } = wrapperWith();
    render(<PortfolioDesk shown />, { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(100));
    const shares = (currency: string) =>
      [...screen.getByRole("list", { name: `Allocation in ${currency}` }).querySelectorAll("li")].map((li) => li.textContent);
    // Two TCS rows are one holding; WIPRO and LT are the rest.
    expect(shares("INR")).toEqual(["TCS 30.0%", "INFY 20.0%", "HDFCBANK 15.0%", "ITC 10.0%", "SBIN 10.0%", "Other 15.0%"]);
    // Never of the whole book, and an unvalued holding has no share.
    expect(shares("USD")).toEqual(["AAPL 60.0%", "MSFT 40.0%"]);
  });

  it("lists none where the currency is unknown, and holds each label in its own isolate", async () => {
    const held = (id: number, symbol: string, currency: string | null, market_value: number) => ({ id, symbol, exchange: "NSE", currency, asset_class: "equity", price: 1, market_value });
    // A symbol with an unclosed right-to-left override must not turn its share around.
    const holdings = [held(1, "TCS", "INR", 300), held(2, "ABC\u202EXYZ", "INR", 100), held(3, "GOLDBOND", null, 500), held(4, "SGB", "", 500)];
    installFakeHost({ handlers: { core_request: (args: { operation: string }) => [200, args.operation === "portfolio.overview" ? { holdings } : {}] } });
    const { wrapper } = wrapperWith();
    render(<PortfolioDesk shown />, { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(100));
    const rows: [currency: string, labels: string[] | null][] = [
      // The bridge closes the override the core's text left open.
      ["INR", ["TCS", "ABC\u202EXYZ\u202C"]],
      // The total of holdings with no currency is withheld, and so is their split.
      ["—", null],
    ];
    for (const [currency, labels] of rows) {
      const list = screen.queryByRole("list", { name: `Allocation in ${currency}` });
      const isolated = list && [...list.querySelectorAll("li")].map((li) => li.querySelector("bdi")?.textContent ?? `not isolated: ${li.textContent}`);
      expect(isolated, currency).toEqual(labels);
    }
    expect(screen.getByText("Currency unavailable; total withheld."), "the withheld total is said").toBeTruthy();
  });
});

describe("the index tape's move", () => {
  const rows: [name: string, quote: Parameters<typeof indexMove>[0], want: string][] = [
    ["against the previous close", { value: 24310.5, prev_close: 24200 }, "+110.50 · +0.46%"],
    ["a fall, price preferred over value", { price: 99, value: 1, prev_close: 100 }, "-1.00 · -1.00%"],
    ["no previous close", { value: 80110 }, "day move pending"],
    ["a zero previous close", { value: 5, prev_close: 0 }, "day move pending"],
  ];
  it.each(rows)("%s", (name, quote, want) => expect(indexMove(quote), name).toBe(want));
});

describe("a holding's symbol", () => {
  const rows: [row: string, symbol: string][] = [
    ["an unclosed RLO", "ABC\u202EXYZ"],
    ["an unclosed LRI", "\u2066TATA"],
  ];
  it.each(rows)("%s is held in an isolate that ends with it", (row, symbol) => {
    render(<div>{cell({ symbol, exchange: "NSE" } as Holding, "holding", "wide", undefined)}</div>);
    expect(screen.getByText(symbol).closest("bdi")?.textContent, row).toBe(symbol);
  });
});
