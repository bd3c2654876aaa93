import { describe, expect, it } from "vitest";
import {
  age,
  appendEvents,
  audienceOf,
  band,
  caption,
  changesLine,
  channelWords,
  countdown,
  coverageBars,
  elapsed,
  pendingLine,
  progressView,
  readReportAnswer,
  refusalText,
  sectorWords,
  stepName,
  strengthWords,
  thinLine,
} from "../../src/screens/market/model";

// 14 Sep 2026, 10:00 UTC = 15:30 IST.
const NOW = Math.floor(Date.UTC(2026, 8, 14, 10, 0, 0) / 1000);

describe("refusals", () => {
  const rows: [string | null, number | null, string][] = [
    ["market_open_locked", null, "The market is open. Run again is available after the close."],
    ["not_due", null, "No automatic run is due right now."],
    ["cooldown", null, "Run again is cooling down for two minutes, to spare the news sources' daily limits."],
    ["run_cap", null, "All 8 model runs for this session are used. A run with unchanged inputs is still free."],
    ["run_cap", 5, "All 5 model runs for this session are used. A run with unchanged inputs is still free."],
    ["spend_guard", null, "The model's call budget is used up for now. The report stays as it is."],
    ["rate_limited", null, "The model's call budget is used up for now. The report stays as it is."],
    ["model_gone_away", null, "The core refused the run (model gone away)."],
    [null, null, "The core refused the run."],
  ];
  for (const [code, cap, want] of rows) it(`${code} (${cap})`, () => expect(refusalText(code, cap), String(code)).toBe(want));
});

describe("countdowns, ages and elapsed times", () => {
  const countdowns: [number, string][] = [
    [0, "now"],
    [-5, "now"],
    [59, "under a minute"],
    [60, "1 min"],
    [61, "2 min"],
    [3600, "1 h"],
    [3660, "1 h 1 min"],
    [86400, "1 d"],
    [86400 + 7200, "1 d 2 h"],
  ];
  for (const [s, want] of countdowns) it(`countdown ${s}`, () => expect(countdown(s), String(s)).toBe(want));
  const ages: [number, string][] = [
    [30, "just now"],
    [120, "2 min ago"],
    [7200, "2 h ago"],
    [3 * 86400, "3 d ago"],
  ];
  for (const [s, want] of ages) it(`age ${s}`, () => expect(age(s), String(s)).toBe(want));
  const spans: [number, string][] = [
    [42, "42 s"],
    [125, "2 m 5 s"],
    [3725, "1 h 2 m"],
  ];
  for (const [s, want] of spans) it(`elapsed ${s}`, () => expect(elapsed(s), String(s)).toBe(want));
  it("step names", () => {
    expect([stepName("harvest"), stepName("cross_check"), stepName("file")]).toEqual(["Harvest", "Cross check", "File"]);
  });
});

describe("the band and its action", () => {
  const report = { session_date: "2026-09-14", run_id: "r1", as_of: NOW - 3600 };
  const rows: [name: string, state: Record<string, unknown>, outcome: { status: string; detail?: string } | null, want: Partial<ReturnType<typeof band>>][] = [
    ["an active run", { active_run: { id: "r2" }, clock: { phase: "locked" } }, { status: "failed" }, { running: true, action: "Stop", disabled: false }],
    [
      "a failed run with detail",
      { report },
      { status: "failed", detail: "model_timeout" },
      { tone: "bad", text: "The last run failed (model timeout). The last good report stays below.", action: "Retry", disabled: false },
    ],
    [
      "an interrupted run while locked",
      { clock: { phase: "locked", unlocks_at: NOW + 600 } },
      { status: "interrupted" },
      { text: "The last run was interrupted when the engine restarted. The last good report stays below.", action: "Run again", disabled: true },
    ],
    [
      "locked",
      { clock: { phase: "locked", unlocks_at: NOW + 600 } },
      null,
      { text: "Today's report unlocks after the close · 15:40 IST · in 10 min", action: "Run again", disabled: true },
    ],
    [
      "a stale report of another day",
      { clock: { session_date: "2026-09-14" }, report: { ...report, session_date: "2026-09-11", stale_reason: "new_session" } },
      null,
      { text: "This is Fri 11 Sep's report; Mon 14 Sep's has not run.", action: "Run now" },
    ],
    [
      "a stale report of today",
      { clock: { session_date: "2026-09-14" }, report: { ...report, stale_reason: "late_filings" } },
      null,
      { text: "This report is out of date (late filings).", action: "Run now" },
    ],
    [
      "a due run this evening",
      { clock: { session_date: "2026-09-14", context: "same_evening" }, due: { trigger: "auto_close", at: NOW + 600 } },
      null,
      { text: "The close is in. Today's report builds itself at 15:40 IST · in 10 min.", action: "Run now" },
    ],
    [
      "a due run past its time",
      { clock: { session_date: "2026-09-14", context: "same_evening" }, due: { trigger: "auto_close", at: NOW - 1 } },
      null,
      { text: "The close is in. Today's report is due now.", action: "Run now" },
    ],
    [
      "overnight, next session over a day away",
      { clock: { context: "overnight", next_session: { date: "2026-09-16", opens_ts: NOW + 2 * 86400 - 22500 } }, report },
      null,
      { text: "Last session's report · next session opens Wed 16 Sep 09:15 IST in 1 d 17 h", action: "Run again" },
    ],
    ["otherwise", { report }, null, { tone: null, text: null, action: "Run again", disabled: false }],
    [
      "cooling down",
      { report, limits: { cooldown_until: NOW + 60 } },
      null,
      { action: "Run again", disabled: true },
    ],
  ];
  for (const [name, state, outcome, want] of rows) {
    it(name, () => expect(band({ state, outcome, now: NOW, connected: true }), name).toMatchObject(want));
  }
  it("offline disables the run action", () => {
    expect(band({ state: {}, outcome: null, now: NOW, connected: false }).disabled).toBe(true);
  });
});

describe("the caption", () => {
  const rows: [string, Record<string, unknown>, string][] = [
    ["running", { active_run: { id: "r", trigger: "auto_close", started_ts: NOW } }, "Started 15:30 IST · automatic after the close"],
    ["locked", { clock: { phase: "locked" } }, "Available after the close"],
    ["cooling", { limits: { cooldown_until: NOW + 120 } }, "Cooling down until 15:32 IST"],
    [
      "last run, overnight",
      { report: { as_of: NOW - 7200, run: { trigger: "auto_evening" } }, clock: { context: "overnight", locks_at: NOW + 64800 } },
      "Last run 13:30 IST · automatic evening update · 2 h ago · available until 09:30 IST",
    ],
  ];
  for (const [name, state, want] of rows) it(name, () => expect(caption({ state, outcome: null, now: NOW, connected: true }), name).toBe(want));
});

describe("reports", () => {
  it("a bare report with a schema field reads as ok with that report", () => {
    const bare = { schema: "market_move/1", session_date: "2026-09-14" };
    expect(readReportAnswer(bare)).toEqual({ ok: true, report: bare, previous: null });
    expect(readReportAnswer({ ok: true, report: { session_date: "x" }, previous: { session_date: "y" } })).toEqual({
      ok: true,
      report: { session_date: "x" },
      previous: { session_date: "y" },
    });
  });
  const thin: [string, Record<string, unknown>, string | null][] = [
    ["none met", { status: "thin", reasons: [] }, "No reason met the evidence bar today."],
    ["one met", { status: "thin", reasons: [{}] }, "Only 1 reason met the evidence bar today."],
    ["two met", { status: "thin", reasons: [{}, {}] }, "Only 2 reasons met the evidence bar today."],
    ["data only", { status: "data_only" }, "Data only: no model wrote reasons for this report. It shows the move, the contributors, breadth and the ranked evidence."],
    ["complete", { status: "complete" }, null],
  ];
  for (const [name, report, want] of thin) it(name, () => expect(thinLine(report), name).toBe(want));
});

describe("progress", () => {
  const ev = (seq: number, extra: Record<string, unknown> = {}) => ({ seq, stage: "events", ...extra });
  it("keeps only the last 64 events, newest last", () => {
    const rows: [string, number, number, number[]][] = [
      ["under the cap", 10, 20, [1, 30]],
      ["exactly the cap", 30, 34, [1, 64]],
      ["one over", 40, 25, [2, 65]],
      ["one answer larger than the cap", 0, 100, [37, 100]],
    ];
    for (const [name, before, fresh, [first, last]] of rows) {
      const old = Array.from({ length: before }, (_, i) => ev(i + 1));
      const next = Array.from({ length: fresh }, (_, i) => ev(before + i + 1));
      const kept = appendEvents(old, next);
      expect(kept.length, name).toBe(Math.min(64, before + fresh));
      expect([kept[0]?.seq, kept[kept.length - 1]?.seq], name).toEqual([first, last]);
    }
  });

  it("reads the step, harvest and receipts from the kept events, else from the run", () => {
    const run = { id: "r", stage: "queued", receipts: 2, harvest: { source: "state feed", done: 1, total: 9 } };
    const rows: [string, Record<string, unknown>, Record<string, unknown>[], Partial<ReturnType<typeof progressView>>][] = [
      ["no events: the run's own fields", run, [], { stage: "queued", index: 0, receipts: 2, harvest: { source: "state feed", done: 1, total: 9 } }],
      [
        "the last non-complete stage wins; a harvest without source or total is passed over",
        run,
        [ev(1, { stage: "harvest", harvest: { source: "NSE", done: 3, total: 8 }, receipts: 5 }), ev(2, { stage: "ledger", harvest: { done: 4 } }), ev(3, { stage: "complete" })],
        { stage: "ledger", index: 2, receipts: 5, harvest: { source: "NSE", done: 3, total: 8 } },
      ],
      ["phase read when stage is missing", run, [{ seq: 1, phase: "verify" }], { stage: "verify", index: 7 }],
      ["a run's own stage list", { ...run, stages: ["queued", "read", "file"] }, [ev(1, { stage: "read" })], { steps: ["queued", "read", "file"], index: 1 }],
    ];
    for (const [name, r, events, want] of rows) expect(progressView(r, events), name).toMatchObject(want);
  });

  it("an early harvest event pushed out by the cap no longer shows", () => {
    const early = ev(1, { stage: "harvest", harvest: { source: "NSE", done: 1, total: 2 } });
    const later = Array.from({ length: 64 }, (_, i) => ev(i + 2, { stage: "harvest" }));
    const kept = appendEvents([early], later);
    expect(progressView({ id: "r", harvest: { source: "state feed", done: 0, total: 5 } }, kept).harvest?.source).toBe("state feed");
  });
});

describe("report parts", () => {
  it("a partial report's pending families", () => {
    const rows: [string, Record<string, unknown>, string | null][] = [
      ["news alone is out", { status: "partial", coverage: { families: { prices: "in", news: "pending" } } }, "Run again once news is out"],
      ["prices alone are out", { status: "partial", coverage: { families: { prices: "pending" } } }, "Run again once prices are out"],
      [
        "three with commas and and",
        { status: "partial", coverage: { families: { filings: "pending", prices: "in", news: "pending", global_cues: "late" } } },
        "Run again once filings, news and global cues are out",
      ],
      ["nothing pending", { status: "partial", coverage: { families: { news: "in" } } }, null],
      ["not partial", { status: "complete", coverage: { families: { news: "pending" } } }, null],
    ];
    for (const [name, report, want] of rows) expect(pendingLine(report), name).toBe(want);
  });

  it("coverage bars follow each family's state", () => {
    expect(coverageBars({ coverage: { families: { prices: "in", global_cues: "partial", news: "pending" } } })).toEqual([
      { family: "prices", state: "in", share: 1 },
      { family: "global cues", state: "partial", share: 0.5 },
      { family: "news", state: "pending", share: 0 },
    ]);
  });

  it("channels, sectors and strength in words", () => {
    const rows: [string, string, string][] = [
      ["liquidity", channelWords("liquidity"), "liquidity and flows"],
      ["other channel", channelWords("risk_sentiment"), "risk sentiment"],
      ["nbfc", sectorWords("nbfc"), "NBFCs"],
      ["IT any case", sectorWords("IT"), "IT"],
      ["oil and gas", sectorWords("oil_gas"), "oil and gas"],
      ["unknown sector", sectorWords("capital_goods"), "capital goods"],
      ["labelled strength", strengthWords("very_strong") ?? "", "very strong strength"],
      ["scored strength", strengthWords(0.8) ?? "", "strength 0.8"],
    ];
    for (const [name, got, want] of rows) expect(got, name).toBe(want);
    expect(strengthWords(null)).toBeNull();
  });

  it("audiences from market and people impact", () => {
    const rows: [string, string | undefined, string | undefined, string | null][] = [
      ["both up", "up", "up", "Good for markets and people"],
      ["market up, people down", "up", "down", "Good for markets, bad for people"],
      ["market down, people up", "down", "up", "Bad for markets, good for people"],
      ["both down", "down", "down", "Bad for markets and people"],
      ["mixed stays out of the groups", "mixed", "up", null],
      ["missing stays out of the groups", "down", undefined, null],
    ];
    for (const [name, market, people, want] of rows) {
      expect(audienceOf({ market_impact: { direction: market }, people_impact: { direction: people } }), name).toBe(want);
    }
  });

  it("the changes since the last run", () => {
    expect(changesLine({ run: { changes: ["a filing added", "", "IT moved up"] } })).toBe("Since the last run: a filing added; IT moved up.");
    expect(changesLine({ run: { changes: [] } })).toBeNull();
    expect(changesLine({})).toBeNull();
  });
});
