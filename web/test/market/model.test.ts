import { describe, expect, it } from "vitest";
import { age, band, caption, countdown, elapsed, readReportAnswer, refusalText, stepName, thinLine } from "../../src/screens/market/model";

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
