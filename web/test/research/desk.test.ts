import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import type { DossierRecord, SubjectRead } from "../../src/screens/research/api/answers";
import { addWritten, briefSetBody, canFile, falsifiersOf, initialSentence } from "../../src/screens/research/brief";
import type { RunSnapshot } from "../../src/screens/research/kit/runEngine";
import {
  AUDIT_NOT_VERIFIED_TEXT,
  badgeOf,
  filterDossiers,
  isAuditValid,
  briefSummary,
  isBriefApproved,
  isFrozen,
  panelSubtitle,
  panelTitle,
  primaryAction,
  sourceWarningsLine,
  summaryOf,
} from "../../src/screens/research/model";
import {
  CHOOSE_COMPANY_TEXT,
  NAVIGATION_CANCELLED_TEXT,
  OPENED_UNREADABLE_TEXT,
  SCREEN_CHANGED_TEXT,
  exchangeMismatchText,
  openDossier,
} from "../../src/screens/research/api/opening";
import { createListingSearch, holdingRows, keepHighlight, moveHighlight, resultRows } from "../../src/screens/research/picker";
import { installFakeHost } from "../../test-support/host";

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "research" });
});
afterEach(() => {
  vi.useRealTimers();
  setHostBridge(null);
});

const idle: RunSnapshot = { state: "idle", error: null, stalled: false, stage: null, turns: 0 };
const dossier = (over: Partial<DossierRecord> = {}): DossierRecord => ({ subject: "TCS", ...over });
const stage = (key: string, status: string) => ({ key, status });

describe("the dossier list", () => {
  const rows: DossierRecord[] = [
    dossier({ subject: "TCS", exchange: "NSE", status: "complete" }),
    dossier({ subject: "INFY", exchange: "BSE", status: "open", stage_cursor: "moat" }),
    dossier({ subject: "HDFCBANK", exchange: "NSE", status: "invalidated" }),
    dossier({ subject: "WIPRO", exchange: "NSE", status: "complete", audit_status: "failed" }),
    dossier({ subject: "ITC", exchange: "NSE", status: "open", user_supplied_count: 2 }),
  ];
  const cases: [name: string, query: string, filter: string, subjects: string[]][] = [
    ["all", "", "all", ["TCS", "INFY", "HDFCBANK", "WIPRO", "ITC"]],
    ["search matches the exchange, lower-case", "bse", "all", ["INFY"]],
    ["search matches part of a subject", " pr ", "all", ["WIPRO"]],
    ["in progress is status not complete", "", "progress", ["INFY", "HDFCBANK", "ITC"]],
    ["complete", "", "complete", ["TCS", "WIPRO"]],
    ["needs attention", "", "attention", ["HDFCBANK", "WIPRO", "ITC"]],
    ["search and filter together", "nse", "attention", ["HDFCBANK", "WIPRO", "ITC"]],
  ];
  it.each(cases)("filter: %s", (name, query, filter, subjects) => {
    expect(filterDossiers(rows, query, filter).map((d) => d.subject), name).toEqual(subjects);
  });

  it("badges and summaries", () => {
    const run = { id: 1, kind: "stock" as const, subject: "INFY", turns: 2 };
    const table: [name: string, d: DossierRecord, badge: string, summary: string][] = [
      ["the running subject", dossier({ subject: "INFY", status: "complete" }), "Running", "Complete · assessment unavailable"],
      ["complete with a verdict", dossier({ status: "complete", verdict_summary: "fairly_valued_quality" }), "Complete", "fairly valued quality"],
      ["on hold", dossier({ status: "invalidated", stage_cursor: "moat" }), "On hold", "In progress · moat"],
      ["a stage cursor", dossier({ status: "open", stage_cursor: "valuation" }), "Stage 6 of 9", "In progress · valuation"],
      ["not started", dossier({ status: "open" }), "Not started", "In progress · mandate"],
    ];
    for (const [name, d, badge, summary] of table) {
      expect(badgeOf(d, run), name).toBe(badge);
      expect(summaryOf(d), name).toBe(summary);
    }
    expect(badgeOf(dossier({ subject: "INFY" }), { ...run, kind: "ipo" }), "an IPO run of the same name").toBe("Not started");
  });

  it("the source footer line", () => {
    expect(sourceWarningsLine(null)).toBe("Availability has not been read yet.");
    expect(sourceWarningsLine([])).toBe("No source warnings reported.");
    expect(sourceWarningsLine(["a"])).toBe("1 source warning");
    expect(sourceWarningsLine(["a", "b"])).toBe("2 source warnings");
  });
});

describe("frozen dossiers and approved briefs", () => {
  it("is frozen by any of the four triggers", () => {
    const cases: [string, DossierRecord, SubjectRead | undefined, boolean][] = [
      ["plain", dossier({ status: "open" }), undefined, false],
      ["record says frozen", dossier({ frozen: true }), undefined, true],
      ["frozen_json", dossier({ frozen_json: { event: "x" } }), undefined, true],
      ["answer carries frozen", dossier(), { frozen: { banner: "b" } }, true],
      ["invalidated", dossier({ status: "invalidated" }), undefined, true],
    ];
    for (const [name, d, read, want] of cases) expect(isFrozen(d, read), name).toBe(want);
  });

  it("approves a brief by its flags or by an edge sentence with three falsifiers, and sums it up", () => {
    const cases: [string, Parameters<typeof isBriefApproved>[0], boolean, string][] = [
      ["none", null, false, "No brief on file"],
      ["approved", { approved: true }, true, "Filed and approved"],
      ["complete", { complete: true }, true, "Filed and approved"],
      ["overridden", { overridden: true }, true, "Filed and approved"],
      ["sentence and three", { edge_sentence: "Edge", falsifiers: ["a", "b", "c"] }, true, "Filed and approved"],
      ["blank falsifiers do not count", { edge_sentence: "Edge", falsifiers: ["a", " ", "c"] }, false, "Filed, not approved"],
      ["three without a sentence", { edge_sentence: "  ", falsifiers: ["a", "b", "c"] }, false, "Filed, not approved"],
    ];
    for (const [name, brief, want, summary] of cases) {
      expect(isBriefApproved(brief), name).toBe(want);
      expect(briefSummary(brief), name).toBe(summary);
    }
  });
});

describe("the saved audit's validity", () => {
  const valid: SubjectRead = {
    dossier: dossier({ id: "d-1", revision: 3 }),
    audit: { revision: 3, dossier_id: "d-1", input_sha256: "abc", audit_status: "passed" },
    audit_input_sha256: "abc",
  };
  const cases: [name: string, change: (r: SubjectRead) => SubjectRead, want: boolean][] = [
    ["valid", (r) => r, true],
    ["stale status", (r) => ({ ...r, audit: { ...r.audit, audit_status: "stale" } }), false],
    ["stale snapshot code", (r) => ({ ...r, audit: { ...r.audit, error_code: "stale_audit_snapshot" } }), false],
    ["another revision", (r) => ({ ...r, audit: { ...r.audit, revision: 2 } }), false],
    ["dossier without revision", (r) => ({ ...r, dossier: dossier({ id: "d-1" }) }), false],
    ["another dossier id", (r) => ({ ...r, audit: { ...r.audit, dossier_id: "d-2" } }), false],
    ["no dossier id on the audit", (r) => ({ ...r, audit: { ...r.audit, dossier_id: undefined } }), true],
    ["missing answer checksum", (r) => ({ ...r, audit_input_sha256: null }), false],
    ["different checksum", (r) => ({ ...r, audit_input_sha256: "abd" }), false],
    ["no audit", (r) => ({ ...r, audit: null }), false],
  ];
  it.each(cases)("%s", (name, change, want) => expect(isAuditValid(change(valid)), name).toBe(want));
  it("has the warning text for an audit that does not hold", () => {
    expect(AUDIT_NOT_VERIFIED_TEXT).toBe(
      "The saved audit is not verified for this revision and evidence. Run Audit again when the dossier is ready.",
    );
  });
});

describe("the run panel", () => {
  const now = Date.UTC(2026, 8, 14, 12, 0);
  const stages = (n: number) => ["mandate", "industry", "moat", "financials", "management", "valuation", "premortem", "catalysts", "synthesis"].slice(0, n).map((k) => stage(k, "complete"));
  const brief = { approved: true };
  const cases: [name: string, read: SubjectRead, run: RunSnapshot, title: string, subtitle: string, primary: string][] = [
    ["fresh with a brief", { dossier: dossier(), brief }, idle, "Ready to begin", "Not started · next stage: 1 · Mandate & Identity", "start"],
    ["no brief", { dossier: dossier() }, idle, "Ready to begin", "Not started · next stage: 1 · Mandate & Identity", "brief"],
    [
      "pending inputs come first",
      { dossier: dossier(), pending_inputs: [{ prompt: "FY24 revenue" }] },
      idle,
      "Ready to begin",
      "Not started · next stage: 1 · Mandate & Identity",
      "supply",
    ],
    [
      "stopped part-way, idle for a while",
      { dossier: dossier({ updated_ts: now / 1000 - (26 * 3600 + 120) }), stages: stages(2), brief },
      { ...idle, state: "stopped" },
      "Research stopped",
      "Stopped at 3 · Moat & Durability · idle 1d 2h",
      "resume",
    ],
    ["running", { dossier: dossier(), stages: stages(2), brief }, { ...idle, state: "running", turns: 3, stage: "moat" }, "Research in progress", "3 · Moat & Durability · step 3 of 10 (9 stages + audit)", "resume"],
    ["waiting", { dossier: dossier(), brief }, { ...idle, state: "waiting", turns: 1 }, "Research in progress", "Waiting for the current turn to finish", "start"],
    ["stalled offers Resume", { dossier: dossier(), brief }, { ...idle, state: "stalled", stalled: true }, "Ready to begin", "Not started · next stage: 1 · Mandate & Identity", "resume"],
    ["all nine complete", { dossier: dossier(), stages: stages(9), brief }, idle, "Filed stage record", "Review each stage's evidence and coverage below.", "resume"],
    ["frozen", { dossier: dossier({ status: "invalidated" }), stages: stages(9), brief }, idle, "Frozen dossier", "Review each stage's evidence and coverage below.", "resume"],
  ];
  it.each(cases)("%s", (name, read, run, title, subtitle, primary) => {
    expect(panelTitle({ read, run, now }), name).toBe(title);
    expect(panelSubtitle({ read, run, now }), name).toBe(subtitle);
    expect(primaryAction(read, run), name).toBe(primary);
  });
});

describe("the decision brief", () => {
  it("starts from the filed sentence, counts chosen then written falsifiers, and files with three", () => {
    expect(initialSentence({ question: "Q", research_question: "RQ" })).toBe("RQ");
    expect(initialSentence({ edge_sentence: "E", question: "Q" })).toBe("E");
    let written = addWritten([], ["chosen"], "  written one ");
    written = addWritten(written, ["chosen"], "written one");
    written = addWritten(written, ["chosen"], "chosen");
    written = addWritten(written, ["chosen"], "   ");
    expect(written, "duplicates and blanks are not added").toEqual(["written one"]);
    const all = falsifiersOf(["chosen"], written);
    expect(all).toEqual(["chosen", "written one"]);
    expect(canFile("Edge", all), "two falsifiers").toBe(false);
    expect(canFile(" ", [...all, "x"]), "no sentence").toBe(false);
    expect(canFile("Edge", [...all, "x"])).toBe(true);
  });

  it("sends the exact bodies for File brief and Skip", () => {
    expect(briefSetBody("TCS", "  Margins recover  ", ["a", "b", "c"], "file")).toEqual({
      subject: "TCS",
      question: "Margins recover",
      research_question: "Margins recover",
      edge_sentence: "Margins recover",
      falsifiers: ["a", "b", "c"],
      approved: true,
      brief: { research_question: "Margins recover", edge_sentence: "Margins recover", falsifiers: ["a", "b", "c"] },
    });
    expect(briefSetBody("TCS", "", ["a"], "skip")).toEqual({
      subject: "TCS",
      question: "",
      research_question: "",
      edge_sentence: "",
      falsifiers: ["a"],
      approved: false,
      brief: { research_question: "", edge_sentence: "", falsifiers: ["a"] },
      override_brief: true,
    });
    expect(briefSetBody("TCS", "E", [], "file", "time-boxed").override_brief, "an override reason").toBe(true);
  });
});

// ---- opening a dossier ----

type Answer = [number, unknown] | Promise<[number, unknown]>;
function coreWith(answers: Record<string, (args: { body?: any; query?: any }) => Answer>) {
  return installFakeHost({
    handlers: {
      core_request: (args: { operation: string; body?: unknown; query?: unknown }) => {
        const answer = answers[args.operation];
        if (!answer) return Promise.reject({ kind: "unknown_operation", detail: `no ${args.operation}`, status: null });
        return answer(args as { body?: any; query?: any });
      },
      cancel_core_request: () => null,
    },
  });
}
const subjectRead = (subject: string, exchange = "NSE"): [number, unknown] => [200, { dossier: { id: "d", subject, exchange } }];

describe("opening a dossier", () => {
  it("trims and upper-cases, takes the core's subject, reads it and shows it", async () => {
    const host = coreWith({
      "research.open": () => [200, { ok: true, subject: "RELIANCE", created: true }],
      "research.state": (a) => subjectRead(a.query.subject),
    });
    const qc = new QueryClient();
    const outcome = await openDossier(qc, { subject: "  reliance " });
    expect(outcome).toEqual({ ok: true, subject: "RELIANCE", detail: null, created: true, warning: "" });
    const open = host.calls.find((c: { cmd: string; args: any }) => c.args?.operation === "research.open");
    expect(open?.args.body).toEqual({ subject: "RELIANCE" });
    expect(ui().researchOpenSubject).toBe("RELIANCE");
    expect(ui().workspace["dossier:RELIANCE:briefOpen"], "created opens the brief").toBe(true);
    expect(qc.getQueryData(["research", "subject", "RELIANCE"])).toEqual({ dossier: { id: "d", subject: "RELIANCE", exchange: "NSE" } });
  });

  it("fails with the step's text", async () => {
    const qc = new QueryClient();
    const cases: [name: string, answers: Parameters<typeof coreWith>[0], subject: string, want: string, signal?: AbortSignal][] = [
      ["empty subject", {}, "   ", CHOOSE_COMPANY_TEXT],
      ["cancelled navigation", {}, "TCS", NAVIGATION_CANCELLED_TEXT, AbortSignal.abort()],
      ["ok false with detail", { "research.open": () => [200, { ok: false, detail: "Unknown listing." }] }, "TCS", "Unknown listing."],
      ["ok false, code only", { "research.open": () => [200, { ok: false, error_code: "bad_symbol" }] }, "TCS", "bad_symbol"],
      ["ok missing", { "research.open": () => [200, {}] }, "TCS", "The dossier could not be opened."],
      [
        "opened but no dossier",
        { "research.open": () => [200, { ok: true }], "research.state": () => [200, { dossier: null }] },
        "TCS",
        OPENED_UNREADABLE_TEXT,
      ],
    ];
    for (const [name, answers, subject, want, signal] of cases) {
      coreWith(answers);
      expect(await openDossier(qc, { subject, signal }), name).toEqual({ ok: false, text: want });
    }
    expect(ui().researchOpenSubject, "nothing was shown").toBeNull();
  });

  it("joins the warnings and adds the exchange mismatch sentence", async () => {
    coreWith({
      "research.open": () => [200, { ok: true, subject_warning: "Thinly traded.", prescreen_warning: " Prescreen failed. " }],
      "research.state": (a) => subjectRead(a.query.subject, "nse"),
    });
    const outcome = await openDossier(new QueryClient(), { subject: "tcs", exchange: "BSE" });
    const warning = `Thinly traded. Prescreen failed. ${exchangeMismatchText("nse", "BSE")}`;
    expect(outcome).toMatchObject({ ok: true, warning });
    expect(ui().workspace["dossier:TCS:openingNotice"]).toBe(warning);
    coreWith({ "research.open": () => [200, { ok: true }], "research.state": (a) => subjectRead(a.query.subject, "NSE") });
    expect(await openDossier(new QueryClient(), { subject: "tcs", exchange: "nse" }), "same exchange in another case").toMatchObject({ warning: "" });
  });

  it("gives up when the screen changed between the steps", async () => {
    const steps: [name: string, change: () => void][] = [
      ["a tab switch", () => ui().select("chat")],
      ["another dossier opened", () => ui().openResearchSubject("INFY")],
      ["a sign-out", () => useUi.setState((s) => ({ sessionGeneration: s.sessionGeneration + 1 }))],
    ];
    for (const [name, change] of steps) {
      useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "research" });
      let answerOpen: (v: [number, unknown]) => void = () => {};
      let answerState: (v: [number, unknown]) => void = () => {};
      coreWith({
        "research.open": () => new Promise((r) => (answerOpen = r)),
        "research.state": () => new Promise((r) => (answerState = r)),
      });
      const pending = openDossier(new QueryClient(), { subject: "TCS" });
      await vi.waitFor(() => expect(answerOpen).not.toBe(undefined));
      answerOpen([200, { ok: true }]);
      await new Promise((r) => setTimeout(r, 0));
      change();
      answerState(subjectRead("TCS"));
      expect(await pending, name).toEqual({ ok: false, text: SCREEN_CHANGED_TEXT });
      expect(ui().workspace["dossier:TCS:openingNotice"], name).toBeUndefined();
    }
  });
});

// ---- the picker ----

describe("the picker", () => {
  it("lists equity holdings once per symbol and exchange", () => {
    const rows = holdingRows([
      { symbol: "tcs", exchange: "nse", asset_class: "equity", name: "Tata" },
      { symbol: "TCS", exchange: "NSE", asset_class: "equity", venue: "zerodha" },
      { symbol: "TCS", exchange: "BSE", asset_class: "equity", venue: "groww" },
      { symbol: "GOLD", asset_class: "cash" },
    ]);
    expect(rows.map((r) => [r.id, r.detail])).toEqual([
      ["TCS|NSE", "held"],
      ["TCS|BSE", "held · groww"],
    ]);
  });

  it("ids results by yahoo_symbol, else symbol|exchange, and keeps the highlight on its id", () => {
    const rows = resultRows([
      { symbol: "RELIANCE", exchange: "NSE", yahoo_symbol: "RELIANCE.NS" },
      { symbol: "RELIANCE", exchange: "BSE" },
    ]);
    expect(rows.map((r) => r.id)).toEqual(["RELIANCE.NS", "RELIANCE|BSE"]);
    expect(keepHighlight("RELIANCE|BSE", rows), "kept").toBe("RELIANCE|BSE");
    expect(keepHighlight("TCS.NS", rows), "gone: the first row").toBe("RELIANCE.NS");
    expect(keepHighlight("x", []), "empty").toBeNull();
    expect(moveHighlight("RELIANCE.NS", rows, 1)).toBe("RELIANCE|BSE");
    expect(moveHighlight("RELIANCE|BSE", rows, 1), "clamped at the end").toBe("RELIANCE|BSE");
    expect(moveHighlight("RELIANCE.NS", rows, -1), "clamped at the top").toBe("RELIANCE.NS");
  });

  it("searches 300 ms after typing stops, at two characters, and uses only the latest answer", async () => {
    vi.useFakeTimers();
    const answers: ((v: [number, unknown]) => void)[] = [];
    const host = coreWith({ "market.search": () => new Promise((r) => answers.push(r)) });
    const states: unknown[] = [];
    const search = createListingSearch((s) => states.push(s));
    const searches = () =>
      host.calls.filter((c: { args: any }) => c.args?.operation === "market.search").map((c: { args: any }) => c.args.query);
    search.type("r");
    await vi.advanceTimersByTimeAsync(1000);
    expect(searches(), "one character sends nothing").toEqual([]);
    expect(states.at(-1)).toEqual({ kind: "holdings" });
    search.type("re");
    await vi.advanceTimersByTimeAsync(200);
    search.type("rel");
    await vi.advanceTimersByTimeAsync(299);
    expect(searches(), "not yet").toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(searches(), "one search for the last text").toEqual([{ q: "rel", limit: "8" }]);
    search.type("reli");
    await vi.advanceTimersByTimeAsync(300);
    expect(searches().length).toBe(2);
    answers[1]?.([200, { ok: true, results: [{ symbol: "RELIANCE", exchange: "NSE" }] }]);
    answers[0]?.([200, { ok: true, results: [{ symbol: "RELAXO", exchange: "NSE" }] }]);
    await vi.advanceTimersByTimeAsync(0);
    const last = states.at(-1) as { kind: string; rows: { symbol: string }[] };
    expect(last.kind).toBe("results");
    expect(last.rows.map((r) => r.symbol), "the older answer arriving last is ignored").toEqual(["RELIANCE"]);
    search.type("xy");
    await vi.advanceTimersByTimeAsync(300);
    answers[2]?.([200, { ok: false }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(states.at(-1)).toEqual({ kind: "failed", text: "xy", reason: "The listing search is unreachable." });
    search.dispose();
  });
});

// ---- actions ----

describe("the settling step", () => {
  it("hides the receipt from the action's start until a fresh read, and reports a failed read on the error line", async () => {
    const { settle, AUDIT_UNVERIFIED_TEXT } = await import("../../src/screens/research/actions");
    const rows: [name: string, readOk: boolean, error: string | null][] = [
      ["the re-read succeeds", true, null],
      ["the re-read fails", false, AUDIT_UNVERIFIED_TEXT],
    ];
    for (const [name, readOk, error] of rows) {
      ui().setError(null);
      let finishAction: () => void = () => {};
      const seen: string[] = [];
      coreWith({
        "research.state": () => {
          seen.push("read");
          return readOk ? subjectRead("TCS") : Promise.reject({ kind: "transport", detail: "down", status: null });
        },
      });
      const qc = new QueryClient();
      qc.setQueryData(["research", "subject", "TCS"], { dossier: { subject: "TCS", revision: 1 } });
      const flags: boolean[] = [];
      const done = settle(qc, "TCS", (on) => flags.push(on), () => new Promise<void>((r) => (finishAction = r)));
      expect(flags, `${name}: hidden at once`).toEqual([true]);
      await Promise.resolve();
      expect(seen, `${name}: no read while the action is in flight`).toEqual([]);
      finishAction();
      await done;
      expect(flags, `${name}: shown again after the read`).toEqual([true, false]);
      expect(seen, name).toEqual(["read"]);
      expect(ui().lastError, name).toBe(error);
      if (readOk) expect(qc.getQueryData(["research", "subject", "TCS"]), name).toEqual({ dossier: { id: "d", subject: "TCS", exchange: "NSE" } });
    }
  });

  it("notes of the news check and of re-reading the news", async () => {
    const { checkNews, rereadNews } = await import("../../src/screens/research/actions");
    const checks: [name: string, answer: unknown, force: boolean, note: string | null][] = [
      ["one new item", { ok: true, checked: true, new_items: 1 }, false, "Found one new item."],
      ["several", { ok: true, checked: true, new_items: 3 }, false, "Found 3 new items."],
      ["it froze the dossier", { ok: true, checked: true, frozen: true, new_items: 2 }, true, null],
      ["nothing, forced", { ok: true, checked: true, new_items: 0 }, true, "Nothing new was found."],
      ["nothing, automatic", { ok: true, checked: true, new_items: 0 }, false, null],
      ["not checked", { ok: true, checked: false }, true, null],
      ["refused, forced", { ok: false, detail: "No news provider." }, true, "The check could not run: No news provider."],
    ];
    for (const [name, answer, force, note] of checks) {
      const host = coreWith({ "research.tripwireCheck": () => [200, answer] });
      expect(await checkNews("TCS", force), name).toBe(note);
      expect(host.calls.find((c: { args: any }) => c.args?.operation === "research.tripwireCheck")?.args.body, name).toEqual({ subject: "TCS", force });
    }
    const rereads: [name: string, answer: Answer | (() => Answer), want: { ok: boolean; text: string }][] = [
      ["reopened", [200, { ok: true, stages: ["catalysts", "synthesis"] }], { ok: true, text: "Reopened Catalysts & Monitorables, Synthesis & Verdict. Press Start to run them." }],
      ["refused", [200, { ok: false, error_code: "not_complete" }], { ok: false, text: "not_complete" }],
      ["refused without words", [200, { ok: false }], { ok: false, text: "The stages could not be reopened." }],
      ["failed", () => Promise.reject({ kind: "transport", detail: "Core unreachable.", status: null }), { ok: false, text: "The stages could not be reopened: Core unreachable." }],
    ];
    for (const [name, answer, want] of rereads) {
      coreWith({ "research.refresh": typeof answer === "function" ? answer : () => answer });
      expect(await rereadNews("TCS"), name).toEqual(want);
    }
  });
});
