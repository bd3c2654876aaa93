import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { RUN_REFUSED_TEXT, TURN_DEADLINE_MS, DEADLINE_TEXT } from "../../src/screens/research/kit/runEngine";
import { IPO_BUSY_TEXT, OPEN_FAILED_TEXT, ipoAnalysisFor, turnMessage } from "../../src/screens/research/ipo/analysis";
import { IpoSearch } from "../../src/screens/research/ipo/IpoSearch";
import { OfferingView } from "../../src/screens/research/ipo/OfferingView";
import { OTHER_IPO_TEXT, SETTLING_TEXT, stockRunningText } from "../../src/screens/research/ipo/texts";
import { fixture } from "../../test-support/fixtures.js";
import { LRI, PDF, PDI, RLO, isolatedTexts, leakingTexts } from "../../test-support/bidi";
import { installFakeHost } from "../../test-support/host";

let generation = 100;
beforeEach(() => {
  localStorage.clear();
  // A new signed-in period each test, so no engine of an earlier test is reused.
  generation += 1;
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "research", sessionGeneration: generation });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setHostBridge(null);
});

const state = (name: string) => fixture("ipo.state", name).data;
const withDossier = (cursor: string, status = "open") => ({ ...state("turn-0"), dossier: { status, stage_cursor: cursor } });
const NAME = "Aurora Cables Limited";
const ID = "ipo-aurora";

type Step = { state?: unknown; answer?: unknown; error?: unknown; hold?: boolean };

/**
 * A core that answers ipo.state with its current read; each chat.send takes
 * the next script step, which may change that read. ipo.open sets `opened`.
 */
function ipoCore({ initial, opened = state("turn-0"), open = { ok: true, offering_id: ID }, script = [] as Step[] }: {
  initial: unknown;
  opened?: unknown;
  open?: unknown;
  script?: Step[];
}) {
  let read = initial;
  const sent: { operation: string; body: unknown; query: unknown }[] = [];
  const host = installFakeHost({
    answers: { cancel_core_request: null },
    handlers: {
      core_request: ({ operation, body, query }: { operation: string; body: unknown; query: unknown }) => {
        sent.push({ operation, body, query });
        if (operation === "ipo.state") return [200, read];
        if (operation === "ipo.open") {
          read = opened;
          return [200, open];
        }
        if (operation === "chat.send") {
          const step = script.shift() ?? {};
          if (step.hold) return new Promise(() => {});
          if (step.error) return Promise.reject(step.error);
          if (step.state) read = step.state;
          return [200, step.answer ?? { ok: true }];
        }
        if (operation === "ipo.refresh") return new Promise(() => {}); // a state change that never settles
        throw `no answer for ${operation}`;
      },
    },
  });
  return { host, sent, ops: () => sent.map((s) => s.operation) };
}

const client = () => new QueryClient({ defaultOptions: { queries: { retry: false } } });

describe("the IPO analysis", () => {
  it("opens a missing dossier by name, then sends the exact message in session default until the cursor stands still", async () => {
    const core = ipoCore({
      initial: state("fresh"),
      script: [{ state: withDossier("business_industry") }, { state: withDossier("offer_structure") }, {}],
    });
    // The view asks for its engine before the offering's name is read, by the id alone.
    const engine = ipoAnalysisFor(client(), ID, ID);
    expect(ipoAnalysisFor(client(), ID, NAME), "one offering, one engine, whatever it is called").toBe(engine);
    expect(ipoAnalysisFor(client(), "ipo-aurora-sme", NAME), "a namesake offering has its own").not.toBe(engine);
    expect(engine.subject, "the name read last").toBe(NAME);
    const seen: string[] = [];
    engine.subscribe(() => seen.push(engine.getSnapshot().state));
    await engine.start();
    expect(seen, "states").toContain("opening");
    expect(core.ops(), "operations in order").toEqual(["ipo.state", "ipo.open", "ipo.state", "chat.send", "ipo.state", "chat.send", "ipo.state", "chat.send", "ipo.state"]);
    expect(core.sent[1]?.body, "ipo.open body").toEqual({ query: NAME });
    const message =
      "Continue the IPO research dossier for Aurora Cables Limited (offering_id ipo-aurora) from its current stage. Open it first if it does not exist yet. Do not start over.";
    expect(turnMessage(NAME, ID), "message").toBe(message);
    for (const s of core.sent.filter((s) => s.operation === "chat.send")) expect(s.body, "chat body").toEqual({ message, session_id: "default" });
    expect(core.sent.filter((s) => s.operation === "ipo.state").every((s) => JSON.stringify(s.query) === JSON.stringify({ offering_id: ID })), "state query").toBe(true);
    const s = engine.getSnapshot();
    expect([s.state, s.error, s.turns], "ends idle after the third turn").toEqual(["idle", null, 3]);
    expect(ui().activeRun, "the run is released").toBeNull();
  });

  const endings: [row: string, after: unknown][] = [
    ["the cursor did not move", withDossier("identity_timeline")],
    ["the dossier is no longer open", withDossier("business_industry", "complete")],
    ["the dossier is gone", { ...state("turn-0"), dossier: null }],
  ];
  it.each(endings)("stops idle after one turn when %s", async (row, after) => {
    const core = ipoCore({ initial: state("turn-0"), script: [{ state: after }] });
    const engine = ipoAnalysisFor(client(), ID, NAME);
    await engine.start();
    expect(core.ops().filter((o) => o === "chat.send").length, row).toBe(1);
    expect([engine.getSnapshot().state, engine.getSnapshot().error], row).toEqual(["idle", null]);
  });

  it("a dossier without a status counts as open", async () => {
    const core = ipoCore({ initial: state("turn-0"), script: [{ state: { ...state("turn-0"), dossier: { stage_cursor: "offer" } } }, {}] });
    await ipoAnalysisFor(client(), ID, NAME).start();
    expect(core.ops().filter((o) => o === "chat.send").length).toBe(2);
  });

  const openings: [row: string, open: unknown, text: string][] = [
    ["its detail", { ok: false, detail: "Not an official record." }, "Not an official record."],
    ["the fallback", { ok: false }, OPEN_FAILED_TEXT],
  ];
  it.each(openings)("a refused opening ends in error with %s", async (row, open, text) => {
    const core = ipoCore({ initial: state("fresh"), open });
    const engine = ipoAnalysisFor(client(), ID, NAME);
    await engine.start();
    expect([engine.getSnapshot().state, engine.getSnapshot().error], row).toEqual(["error", text]);
    expect(core.ops(), row).not.toContain("chat.send");
  });

  it("a turn refused by the chat ends in error with its detail", async () => {
    ipoCore({ initial: state("turn-0"), script: [{ answer: { ok: false, detail: "The model provider refused the turn." } }] });
    const engine = ipoAnalysisFor(client(), ID, NAME);
    await engine.start();
    expect(engine.getSnapshot().error).toBe("The model provider refused the turn.");
  });

  it("reads ipo.state every 10 s while a turn runs, and stops at the turn deadline", async () => {
    vi.useFakeTimers();
    const core = ipoCore({ initial: state("turn-0"), script: [{ hold: true }] });
    const engine = ipoAnalysisFor(client(), ID, NAME);
    const done = engine.start();
    await vi.advanceTimersByTimeAsync(0);
    const reads = () => core.ops().filter((o) => o === "ipo.state").length;
    const before = reads();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(reads(), "nothing before 10 s").toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads(), "one read at 10 s").toBe(before + 1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(reads(), "another at 20 s").toBe(before + 2);
    expect(ipoAnalysisFor(client(), ID, "Aurora Cables").subject, "a run keeps the name it claimed with").toBe(NAME);
    await vi.advanceTimersByTimeAsync(TURN_DEADLINE_MS - 20_001);
    expect(engine.getSnapshot().state, "still running just before the deadline").toBe("running");
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect([engine.getSnapshot().state, engine.getSnapshot().error]).toEqual(["error", DEADLINE_TEXT]);
    expect(TURN_DEADLINE_MS).toBe(1_561_000);
  });

  it("a core busy on every retry stalls with the IPO busy text", async () => {
    vi.useFakeTimers();
    const busy = { kind: "busy", detail: "The core is busy with another turn.", status: 409 };
    ipoCore({ initial: state("turn-0"), script: Array.from({ length: 90 }, () => ({ error: busy })) });
    const engine = ipoAnalysisFor(client(), ID, NAME);
    const done = engine.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.getSnapshot().state, "waiting after the first busy answer").toBe("waiting");
    await vi.advanceTimersByTimeAsync(89 * 20_000);
    await done;
    const s = engine.getSnapshot();
    expect([s.state, s.error, s.stalled]).toEqual(["stalled", IPO_BUSY_TEXT, true]);
  });

  it("a claim while a stock run is active gets the shared refusal and calls nothing", async () => {
    const core = ipoCore({ initial: state("turn-0") });
    ui().claimRun("stock", "RELIANCE");
    const engine = ipoAnalysisFor(client(), ID, NAME);
    await engine.start();
    expect([engine.getSnapshot().state, engine.getSnapshot().error]).toEqual(["idle", RUN_REFUSED_TEXT]);
    expect(core.ops()).toEqual([]);
  });
});

const renderView = () =>
  render(
    <QueryClientProvider client={client()}>
      <OfferingView offeringId={ID} />
    </QueryClientProvider>,
  );

describe("the offering view's Start", () => {
  const views: [row: string, prepare: () => void, notice: string | null][] = [
    ["a stock run is active", () => void ui().claimRun("stock", "RELIANCE"), stockRunningText("RELIANCE")],
    ["another IPO's analysis is active", () => void ui().claimRun("ipo", "Heron Logistics"), OTHER_IPO_TEXT],
    ["a namesake offering's analysis is active", () => void ui().claimRun("ipo", NAME), OTHER_IPO_TEXT],
    ["nothing else runs", () => {}, null],
  ];
  it.each(views)("when %s", async (row, prepare, notice) => {
    ipoCore({ initial: state("full") });
    prepare();
    renderView();
    const panel = await screen.findByRole("region", { name: "Nine-stage IPO analysis" });
    const start = within(panel).getByRole("button", { name: "Run Analysis" });
    expect((start as HTMLButtonElement).disabled, row).toBe(notice !== null);
    if (notice) expect(within(panel).getByText(notice), row).toBeTruthy();
    expect(within(panel).queryByText(SETTLING_TEXT), row).toBeNull();
    expect(within(panel).getByText("2 / 9 filed"), row).toBeTruthy();
  });

  it("is blocked while a refresh is in flight", async () => {
    ipoCore({ initial: state("full") });
    renderView();
    const panel = await screen.findByRole("region", { name: "Nine-stage IPO analysis" });
    screen.getByRole("button", { name: "Refresh state" }).click();
    expect(await within(panel).findByText(SETTLING_TEXT)).toBeTruthy();
    expect((within(panel).getByRole("button", { name: "Run Analysis" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("without a dossier it reads Start Analysis and offers no Restart", async () => {
    ipoCore({ initial: state("fresh") });
    renderView();
    expect(await screen.findByRole("button", { name: "Start Analysis" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Restart" })).toBeNull();
  });
});

describe("the offering view's lifecycle", () => {
  it("names the mark on an event not from an official record, and marks no official one", async () => {
    ipoCore({ initial: state("full") });
    renderView();
    const list = await screen.findByRole("list", { name: "Official lifecycle" });
    const [filed, anchor] = within(list).getAllByRole("listitem");
    expect(within(filed!).getByText("RHP filed"), "the official event").toBeTruthy();
    expect(within(filed!).queryByRole("img"), "the official event is not marked").toBeNull();
    expect(within(anchor!).getByText("Anchor allocation"), "the unofficial event").toBeTruthy();
    const mark = within(anchor!).getByRole("img", { name: "Not from an official record" });
    expect(mark.getAttribute("data-tip"), "its tip says the same").toBe("Not from an official record");
  });
});

describe("IPO names", () => {
  it.each([
    ["an RLO", RLO, PDF],
    ["an LRI", LRI, PDI],
  ])("with %s turn nothing of the lists' or the offering's lines around", async (row, control, close) => {
    const current = fixture("ipo.current", "listed").data;
    const saved = fixture("ipo.list", "saved").data;
    const full = state("full") as { offering: Record<string, unknown> };
    installFakeHost({
      handlers: {
        core_request: ({ operation }: { operation: string }) => {
          if (operation === "ipo.current") return [200, { ...current, candidates: [{ ...current.candidates[0], canonical_name: `Aurora ${control}Cables Limited` }] }];
          if (operation === "ipo.list") return [200, { offerings: [{ ...saved.offerings[0], display_name: `${control}Aurora Cables` }] }];
          if (operation === "ipo.state") return [200, { ...full, offering: { ...full.offering, name: `Aurora ${control}Cables` } }];
          throw `no answer for ${operation}`;
        },
      },
    });
    const view = render(
      <QueryClientProvider client={client()}>
        <IpoSearch shown />
        <OfferingView offeringId={ID} />
      </QueryClientProvider>,
    );
    await screen.findByRole("region", { name: "Nine-stage IPO analysis" });
    await screen.findByRole("list", { name: "Saved IPO research" });
    await screen.findByRole("list", { name: "Current IPOs" });
    expect(leakingTexts(view.container), row).toEqual([]);
    const isolated = isolatedTexts(view.container);
    for (const name of [`Aurora ${control}Cables${close} Limited`, `${control}Aurora${close} Cables`]) expect(isolated, `${row}: ${name}`).toContain(name);
    expect(screen.getByRole("heading", { level: 2 }).querySelector("bdi")?.textContent, `${row}: the offering's heading`).toBe(`Aurora ${control}Cables${close}`);
  });
});
