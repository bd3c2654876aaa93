import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { type PaletteActions, filterEntries, matchScore, paletteEntries } from "../../src/palette/entries";
import { Palette } from "../../src/palette/Palette";
import { ui, useUi } from "../../src/shell/store";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import { LRI, PDF, PDI, RLO, isolatedTexts, leakingTexts } from "../../test-support/bidi";
import { installFakeHost, settle } from "../../test-support/host";

const noop = () => {};
const ACTIONS: PaletteActions = {
  go: noop, plugins: noop, newChat: noop, switchChat: noop, refresh: noop, zoomIn: noop, zoomOut: noop, resetZoom: noop,
  openHolding: noop, openDossier: noop, ask: noop,
};
const HOLDINGS = [
  { key: "kite:NSE:TCS:1", symbol: "TCS", name: "Tata Consultancy", exchange: "NSE" },
  { key: "kite:NSE:INFY:2", symbol: "INFY", name: "", exchange: "NSE" },
];
const entries = paletteEntries(ACTIONS, HOLDINGS, ["ZOMATO", "TCS"]);

describe("matching and order", () => {
  const scores: Array<[string, string, number | null]> = [
    ["contiguous", "cha", 0],
    ["skipped characters count", "ct", 2],
    ["gaps only after the first match count", "hat", 0],
    ["out of order", "tahc", null],
    ["missing character", "chx", null],
  ];
  it.each(scores)("%s: %s in \"chat\"", (_name, query, score) => {
    expect(matchScore(query, "chat")).toBe(score);
  });

  const orders: Array<[string, string, string[]]> = [
    ["groups keep their order, a better score first within one", "zoom", ["Zoom In", "Zoom Out", "Actual Size", "Ask Tarn: zoom"]],
    // "Market" and "Research" match through their subtitles, further apart.
    ["Go to before Workspace; the closer match first within a group", "chat", ["Chat", "Market", "Research", "New chat", "Switch chat…", "TCS", "Ask Tarn: chat"]],
    ["the query is trimmed and lower-cased", "  ZOMATO ", ["Open ZOMATO dossier", "Ask Tarn: ZOMATO"]],
    ["nothing matches: only Ask Tarn", "qqqq", ["Ask Tarn: qqqq"]],
  ];
  it.each(orders)("%s", (_name, query, titles) => {
    expect(filterEntries(entries, query, noop).map((e) => e.title)).toEqual(titles);
  });

  it("a symbol's holding comes before its dossier, and Ask Tarn is last", () => {
    const titles = filterEntries(entries, "tcs", noop).map((e) => e.title);
    expect(titles.filter((t) => t.includes("TCS"))).toEqual(["TCS", "Open TCS dossier"]);
    expect(titles.at(-1)).toBe("Ask Tarn: tcs");
  });

  it("an empty query shows every entry in order and no Ask Tarn", () => {
    const all = filterEntries(entries, "   ", noop);
    expect(all.map((e) => e.title)).toEqual(entries.map((e) => e.title));
    expect(all.some((e) => e.group === "Ask Tarn")).toBe(false);
    expect(all.map((e) => e.group).filter((g, i, a) => a.indexOf(g) === i)).toEqual(["Go to", "Workspace", "Actions", "Holdings", "Research"]);
    expect(entries.find((e) => e.title === "INFY")?.subtitle).toBe("Holding · NSE");
    expect(entries.filter((e) => e.group === "Research").map((e) => e.title)).toEqual(["Open INFY dossier", "Open TCS dossier", "Open ZOMATO dossier"]);
  });
});

describe("the palette", () => {
  useConnectedShellWithFakeTimers();

  /** Opens the palette over a book of one holding and the given dossiers. */
  function open({ symbol = "TCS", name = "Tata Consultancy", dossiers = [] as unknown[] } = {}) {
    const host = installFakeHost({
      operations: {
        "portfolio.overview": { status: 200, data: { holdings: [{ id: 1, symbol, name, exchange: "NSE", venue: "kite", asset_class: "equity" }] } },
        "research.state": { status: 200, data: { dossiers } },
      },
    });
    useUi.setState({ showPalette: true });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <Palette />
      </QueryClientProvider>,
    );
    openedWith = { host, client };
    return screen.getByRole("textbox", { name: "Jump to or run a command…" });
  }
  let openedWith: { host: ReturnType<typeof installFakeHost>; client: QueryClient };

  it("a holding opens its row on the equities ledger, read from the portfolio's own entry", async () => {
    ui().setWorkspace("portfolio:tab", "activity");
    const field = open();
    await settle();
    expect(openedWith.client.getQueryData(["portfolio", "overview"])).toBeTruthy();
    fireEvent.change(field, { target: { value: "TCS" } });
    fireEvent.click(screen.getByRole("button", { name: /^Holdings\s*TCS/ }));
    expect(ui().selection).toBe("portfolio");
    expect(ui().workspace["portfolio:tab"]).toBe("equities");
    expect(ui().workspace["portfolio:selected"]).toBe("kite:NSE:TCS:1");
    expect(ui().focusSymbol).toBe("TCS");
  });

  it("Ask Tarn fills the draft, closes first and focuses the composer without sending", async () => {
    const field = open();
    fireEvent.change(field, { target: { value: "why is TCS down" } });
    const order: string[] = [];
    const unsubscribe = useUi.subscribe((s, prev) => {
      if (prev.showPalette && !s.showPalette) order.push("closed");
      if (s.composerFocusToken !== prev.composerFocusToken) order.push("focus");
    });
    fireEvent.keyDown(field, { key: "Enter" });
    unsubscribe();
    // "why is TCS down" matches nothing else: the highlighted first entry is Ask Tarn.
    expect(ui().chatDraft).toBe("why is TCS down");
    expect(ui().selection).toBe("chat");
    expect(order).toEqual(["closed", "focus"]);
  });

  it("arrows move the highlight (clamped) and Return runs it; keys during composition are ignored", async () => {
    const field = open();
    await settle();
    fireEvent.change(field, { target: { value: "zoom" } });
    fireEvent.keyDown(field, { key: "ArrowUp" });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "Enter", isComposing: true });
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    expect(ui().showPalette).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(ui().showPalette).toBe(false);
    expect(ui().zoom).toBeLessThan(1);
  });

  it("while closing it takes no input, leaves the accessibility tree and gives the focus back at once", async () => {
    installFakeHost({ operations: { "portfolio.overview": { status: 200, data: { holdings: [] } }, "research.state": { status: 200, data: { dossiers: [] } } } });
    const outside = document.createElement("button");
    document.body.append(outside);
    outside.focus();
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const tree = (closing: boolean) => (
      <QueryClientProvider client={client}>
        <Palette closing={closing} />
      </QueryClientProvider>
    );
    const view = render(tree(false));
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Jump to or run a command…" }));
    view.rerender(tree(true));
    expect(document.activeElement).toBe(outside);
    expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull();
    expect(document.querySelector(".palette-scrim--closing")?.hasAttribute("inert")).toBe(true);
    view.unmount();
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });

  it.each([
    ["an RLO", RLO],
    ["an LRI", LRI],
  ])("names with %s turn nothing of the palette's lines around; the typed question stays as typed", async (row, control) => {
    const field = open({ symbol: `${control}TCS`, name: `Tata ${control}Consultancy`, dossiers: [{ id: 2, subject: `ABC${control}XYZ`, status: "open" }] });
    await act(() => vi.advanceTimersByTimeAsync(0));
    const close = control === RLO ? PDF : PDI;
    const list = screen.getByRole("dialog", { name: "Command palette" });
    expect(leakingTexts(list), row).toEqual([]);
    for (const name of [`${control}TCS${close}`, `Tata ${control}Consultancy${close}`, `ABC${control}XYZ${close}`]) {
      expect(isolatedTexts(list), `${row}: ${name}`).toContain(name);
    }
    expect(screen.getByRole("button", { name: `Research Open ABC${control}XYZ${close} dossier Research · evidence and conclusion` }), row).toBeTruthy();

    fireEvent.change(field, { target: { value: `why ${control}so` } });
    expect(leakingTexts(list), row).toEqual([]);
    expect(isolatedTexts(list), `${row}: the question as typed`).toContain(`why ${control}so`);
  });

  it("shows the count and the empty state", () => {
    const field = open();
    expect(screen.getByText(/^\d+ commands$/)).toBeTruthy();
    fireEvent.change(field, { target: { value: "zoom" } });
    expect(screen.getByText("4 commands")).toBeTruthy();
    // Only "Ask Tarn: …" is left: one command, not "1 commands".
    fireEvent.change(field, { target: { value: "qqqq" } });
    expect(screen.getByRole("button", { name: /^Ask Tarn Ask Tarn: qqqq/ })).toBeTruthy();
    expect(screen.getByText("1 command")).toBeTruthy();
  });
});
