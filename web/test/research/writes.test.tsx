import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { INITIAL, useUi } from "../../src/shell/store";
import { restart } from "../../src/screens/research/actions";
import { RESEARCH_KEYS } from "../../src/screens/research/api/reads";
import {
  stockRunCache,
  useCompute,
  useDossierAction,
  useExportReport,
  useFileBrief,
  useNewsCheck,
  useOfferingAction,
  useOpenOffering,
  useSaveMacroSheet,
  useSendStatements,
  useSubmitInput,
} from "../../src/screens/research/api/writes";
import { IPO_KEYS } from "../../src/screens/research/ipo/reads";
import { fakeOptionsFor } from "../../test-support/fixtures.js";
import { installFakeHost } from "../../test-support/host";

beforeEach(() => useUi.setState({ ...INITIAL, phase: "shell", conn: "connected" }));
afterEach(() => {
  cleanup();
  setHostBridge(null);
});

// Every read the desk's writes could touch, by a name for the rows; each is
// cached before a write, so a mark shows on the read it was meant for.
const READS: Record<string, readonly unknown[]> = {
  list: RESEARCH_KEYS.list,
  "INFY dossier": RESEARCH_KEYS.subject("INFY"),
  "TCS dossier": RESEARCH_KEYS.subject("TCS"),
  inputs: RESEARCH_KEYS.inputs,
  capability: RESEARCH_KEYS.capability,
  overview: RESEARCH_KEYS.overview,
  offerings: IPO_KEYS.list,
  "current offerings": IPO_KEYS.current,
  "an offering's state": IPO_KEYS.state("ipo-1"),
};
const CACHED = { cached: true };

function desk(picks: Record<string, string>) {
  installFakeHost({ answers: { cancel_core_request: null }, operations: fakeOptionsFor(picks).operations });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  for (const key of Object.values(READS)) client.setQueryData(key, CACHED);
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const { result } = renderHook(
    () => ({
      brief: useFileBrief("INFY"),
      report: useExportReport("INFY"),
      news: useNewsCheck("INFY"),
      action: useDossierAction("INFY", () => {}),
      input: useSubmitInput(),
      macro: useSaveMacroSheet(),
      statements: useSendStatements(),
      compute: useCompute(),
      open: useOpenOffering(),
      offering: useOfferingAction("ipo-1"),
    }),
    { wrapper },
  );
  return { client, hooks: () => result.current };
}

type Hooks = ReturnType<ReturnType<typeof desk>["hooks"]>;

interface Row {
  picks: Record<string, string>;
  write(hooks: Hooks, client: QueryClient): Promise<unknown>;
  /** The reads marked stale. */
  stale: string[];
  /** The INFY dossier is read afresh in place rather than marked. */
  reread?: boolean;
}

describe("the desk's writes", () => {
  const rows: [string, Row][] = [
    [
      "a filed brief changes its dossier and its row in the list (and so the palette's)",
      { picks: { "research.briefSet": "ok" }, write: (h) => h.brief.mutateAsync({ subject: "INFY", skip: false }), stale: ["list", "INFY dossier"] },
    ],
    ["a refused brief changes nothing", { picks: { "research.briefSet": "refused" }, write: (h) => h.brief.mutateAsync({ subject: "INFY" }), stale: [] }],
    ["an exported report changes nothing", { picks: { "research.report": "built" }, write: (h) => h.report.mutateAsync(false), stale: [] }],
    ["a news check marks its dossier", { picks: { "research.tripwireCheck": "two-new" }, write: (h) => h.news.mutateAsync(true), stale: ["INFY dossier"] }],
    [
      "a dossier action reads its dossier afresh and marks the list and the inputs",
      {
        picks: { "research.restart": "ok", "research.state": "reliance-done" },
        write: (h) => h.action.mutateAsync(() => restart("INFY")),
        stale: ["list", "inputs"],
        reread: true,
      },
    ],
    ["an accepted input marks the pending inputs", { picks: { "research.inputSubmit": "saved" }, write: (h) => h.input.mutateAsync({ input_id: "in-101" }), stale: ["inputs"] }],
    ["a refused input changes nothing", { picks: { "research.inputSubmit": "value-not-finite" }, write: (h) => h.input.mutateAsync({ input_id: "in-101" }), stale: [] }],
    ["a macro sheet changes nothing cached", { picks: { "research.macroSheet": "partial" }, write: (h) => h.macro.mutateAsync({ subject: "INFY" }), stale: [] }],
    ["written statements change nothing cached", { picks: { "fundamentals.statements": "written" }, write: (h) => h.statements.mutateAsync({ subject: "INFY" }), stale: [] }],
    ["a calculation stores nothing", { picks: { "planning.compute": "reconcile" }, write: (h) => h.compute.mutateAsync({ op: "reconcile_size" }), stale: [] }],
    ["an opened offering joins the saved list", { picks: { "ipo.open": "opened" }, write: (h) => h.open.mutateAsync({ name: "Acme" }), stale: ["offerings"] }],
    ["an offering not opened changes nothing", { picks: { "ipo.open": "refused" }, write: (h) => h.open.mutateAsync({ name: "Acme" }), stale: [] }],
    ["an offering's refresh leaves its reads to the page", { picks: { "ipo.refresh": "ok" }, write: (h) => h.offering.mutateAsync("refresh"), stale: [] }],
    [
      "a stock turn reads its dossier afresh and marks the list",
      { picks: { "research.state": "reliance-done" }, write: async (_h, client) => stockRunCache(client, "INFY").afterTurn(), stale: ["list"], reread: true },
    ],
    ["a stock turn's new evidence request marks the inputs", { picks: {}, write: async (_h, client) => stockRunCache(client, "INFY").inputsStale(), stale: ["inputs"] }],
  ];
  it.each(rows)("%s", async (row, r) => {
    const { client, hooks } = desk(r.picks);
    await r.write(hooks(), client);
    // The reread of a stock turn is not awaited by its caller.
    if (r.reread) await vi.waitFor(() => expect(client.getQueryData(RESEARCH_KEYS.subject("INFY")), `${row}: the dossier read afresh`).not.toBe(CACHED));
    const stale = Object.entries(READS)
      .filter(([, key]) => client.getQueryState(key)?.isInvalidated)
      .map(([name]) => name);
    expect(stale, row).toEqual(r.stale);
    if (!r.reread) expect(client.getQueryData(RESEARCH_KEYS.subject("INFY")), `${row}: the dossier kept`).toBe(CACHED);
  });
});
