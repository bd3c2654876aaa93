import { describe, expect, it } from "vitest";
import type { SubjectRead } from "../../src/screens/research/api/answers";
import {
  auditReceipt,
  diffRow,
  fairValuePlacement,
  masthead,
  positionHolding,
  priceSourceWords,
  scenarios,
  scorecard,
  valuationBlocks,
  verdictNotes,
  whatChanged,
  yearRangeSentence,
} from "../../src/screens/research/document";
import { fieldLabel, fieldNumber, findingItem, forceStrength, orderedFields, stageFindings } from "../../src/screens/research/findings";

const noDate = () => "";

describe("stage findings", () => {
  it("orders the stage's own fields, then the rest by name, news_read last, hidden fields left out", () => {
    const findings = {
      news_read: [],
      zeta: 1,
      gaps: "x",
      net_margin_pct: 1,
      alpha: "a",
      revenue_cagr_3y_pct: 2,
      pros: ["hidden outside synthesis"],
      five_forces: { rivalry: 1 },
      status: "complete",
    };
    expect(orderedFields("financials", findings)).toEqual(["revenue_cagr_3y_pct", "net_margin_pct", "alpha", "zeta", "news_read"]);
    expect(orderedFields("industry", findings), "five_forces is industry's own").toEqual(["five_forces", "alpha", "net_margin_pct", "revenue_cagr_3y_pct", "zeta", "news_read"]);
  });

  it("reads findings as an object or JSON text, and anything else as empty", () => {
    const cases: [name: string, raw: unknown, kind: string][] = [
      ["an object", { description: "Refines oil." }, "items"],
      ["JSON text", '{"description":"Refines oil."}', "items"],
      ["garbage text", "{not json", "empty"],
      ["a JSON list", "[1,2]", "empty"],
      ["a number", 4, "empty"],
      ["an empty object", {}, "empty"],
      ["abstained", { status: "insufficient_data", gaps: [{ field: "roic" }, { name: "wacc" }] }, "abstained"],
    ];
    for (const [name, raw, kind] of cases) expect(stageFindings("mandate", raw, noDate).kind, name).toBe(kind);
    expect(stageFindings("mandate", { status: "insufficient_data", gaps: "No filings." }, noDate)).toEqual({ kind: "abstained", gaps: ["No filings."] });
  });

  it("labels from the table, else made from the name", () => {
    const cases: [string, string][] = [
      ["roic_pct", "ROIC"],
      ["pe_5y_avg", "P/E (5y avg)"],
      ["net_margin_pct", "Net margin"],
      ["promoter_holding_pct", "Promoter Holding"],
      ["board_independence", "Board Independence"],
      ["pct_of_sales_pct", "Pct Of Sales"],
    ];
    for (const [field, label] of cases) expect(fieldLabel(field), field).toBe(label);
  });

  it("formats numbers, forces and the item kinds", () => {
    expect(fieldNumber("net_margin_pct", 12.345)).toBe("12.3%");
    expect(fieldNumber("revenue", 12345678.9)).toBe("1,23,45,678.9");
    expect(fieldNumber("pb", 3.14159)).toBe("3.14");
    const forces: [number, string][] = [
      [3.6, "Moderate (4)"],
      [1.4, "Weak (1)"],
      [1.99, "Weak (2)"],
      [2, "Moderate (2)"],
      [4, "Strong (4)"],
    ];
    for (const [v, want] of forces) expect(forceStrength(v), String(v)).toBe(want);
    const long = "x".repeat(141);
    const kinds: [name: string, field: string, value: unknown, kind: string | null][] = [
      ["a long text", "description", long, "paragraph"],
      ["140 characters", "description", "x".repeat(140), "value"],
      ["a list of texts", "key_products", ["Jio", "Retail"], "bullets"],
      ["a list of objects", "competitors", [{ name: "BPCL" }], "rows"],
      ["a row list of texts", "pros", ["a"], "rows"],
      ["fair value with a missing case", "fair_value_range", { bear: 1, base: 2 }, null],
      ["fair value", "fair_value_range", { bear: 1, base: 2, bull: 3 }, "fair-value"],
      ["null", "x", null, null],
    ];
    for (const [name, field, value, kind] of kinds) expect(findingItem(field, value, noDate)?.kind ?? null, name).toBe(kind);
  });

  it("draws news rows and the news adjustment", () => {
    const news = findingItem(
      "news_read",
      [
        { status: "none_material" },
        { source: "Mint", headline: "Capex up", status: "reported", direction: "favourable", affects: "capex", reaction_read: "market_disagrees", so_what: "Margins dip." },
        { source: "BSE", headline: "Filing", status: "confirmed", direction: "neutral", affects: "none" },
      ],
      () => "3 Sep 2026",
    );
    expect(news).toEqual({
      kind: "news",
      field: "news_read",
      label: "What the news did here",
      rows: [
        { nothing: true, headline: "Nothing in the news moved this stage.", line: "", soWhat: "" },
        {
          nothing: false,
          headline: "Mint · Capex up",
          line: "3 Sep 2026 · Reported by the press · read as favourable · affects capex · the market moved the other way",
          soWhat: "Margins dip.",
        },
        { nothing: false, headline: "BSE · Filing", line: "3 Sep 2026 · Confirmed by the company or a regulator · no clear effect", soWhat: "" },
      ],
    });
    expect(findingItem("news_adjustment", { applied: "yes", effect_pct: -2.5, scenario: "base" }, noDate)).toMatchObject({
      lines: ["News moved the numbers.", "Effect on the middle case: -2.5%", "Scenario: base"],
    });
    expect(findingItem("news_adjustment", { applied: "no" }, noDate)).toMatchObject({ lines: ["News was considered, and the numbers were left alone."] });
  });
});

const read = (over: Partial<SubjectRead> = {}): SubjectRead => ({ dossier: { subject: "TCS", id: "d-1", revision: 2 }, ...over });

describe("the verdict sheet", () => {
  it("masthead and identity line", () => {
    const full = masthead(
      read({
        dossier: { subject: "TCS", revision: 4, mode: "lite", exchange: "nse", sector: "it services", sector_source: "nse", updated_ts: Date.UTC(2026, 8, 1) / 1000 },
        evidence_count: 12,
        user_supplied_count: 1,
        verdict: { computed: { created_ts: Date.UTC(2026, 8, 14, 20, 0) / 1000 } },
      }),
    );
    expect(full).toEqual({
      title: "DOSSIER · REVISION 4",
      lite: true,
      filed: "FILED 15 SEP 2026",
      subject: "TCS",
      identity: "NSE  ·  IT SERVICES (nse)  ·  12 EVIDENCE ROWS  ·  1 OPERATOR-SUPPLIED FIELD",
    });
    const bare = masthead({ dossier: { subject: "X", user_supplied_count: 2 } });
    expect([bare.title, bare.filed, bare.identity]).toEqual(["DOSSIER", "", "2 OPERATOR-SUPPLIED FIELDS"]);
    expect(masthead({ dossier: { subject: "X" } }).identity).toBe("IDENTITY NOT RESOLVED");
  });

  it("scorecard: conviction precedence, checks and the accessible summary", () => {
    const cases: [name: string, computed: Record<string, unknown>, conviction: string | null][] = [
      ["total wins", { conviction: { total: 71.6, computed: 10 }, conviction_score: 5 }, "72/100"],
      ["computed next", { conviction: { computed: 40.2 }, conviction_score: 5 }, "40/100"],
      ["then the score", { conviction: { gates_passed: 1 }, conviction_score: 55 }, "55/100"],
      ["a plain number", { conviction: 63 }, "63/100"],
      ["none", {}, null],
    ];
    for (const [name, computed, want] of cases) expect(scorecard(computed).conviction, name).toBe(want);
    const card = scorecard({
      conviction: { total: 72, gates_passed: 4, gates_total: 5 },
      gates_passed: 1,
      quality_score: 7.25,
      confidence: 0.634,
      expected_return_pct: 12.34,
      mos_required_pct: 25.4,
      mos_met: false,
      valuation_verdict: "fairly_valued",
      moat_rating: "narrow",
      expectations_gap_pct: -3,
      expectations: { flagged: true },
    });
    expect(card).toEqual({
      conviction: "72/100",
      quality: "7.3/10",
      confidence: "63%",
      expectedReturn: "+12.3%",
      gates: "4/5",
      mos: "25% missed",
      valuation: "Fairly Valued",
      moat: "narrow",
      expectationsGap: "-3.0%",
      expectationsFlagged: true,
      summary: "Conviction 72 of 100, Quality 7.3 of 10, Confidence 63 percent, Expected return +12.3 percent, Valuation Fairly Valued, Moat narrow",
    });
    expect(scorecard({ required_mos_pct: 30, mos_met: true }).mos, "met").toBe("30% met");
    expect(scorecard({}).valuation, "no verdict").toBe("Incomplete");
  });

  it("notes: confidence, the weight note and the quality basis", () => {
    expect(verdictNotes(read(), { conviction: { weight_available: 80, weight_unknown: 20 } })).toEqual([
      "Confidence has not been established.",
      "Scored over 80 of 100 weight. 20 could not be scored and was removed from the denominator, not defaulted to zero.",
    ]);
    expect(verdictNotes(read(), { confidence: 0.5, quality_breakdown: { financial: 6.04, news: -0.5, news_rows: 7 } })).toEqual([
      "Quality basis 6.0 financials -0.5 news · 7 rows. The financial half is reproducible from the filings; the news half is not.",
    ]);
    expect(verdictNotes(read(), { cons: [{ point: "x" }], news_brief: { says: "Quiet." }, quality_breakdown: { financial: 6, news: 1 } }), "exceptions filed, news brief present").toEqual([]);
  });

  it("scenarios with a missing one", () => {
    expect(scenarios({ bear_base_bull: { bear: { says: "Demand slumps" }, bull: 4200 } })).toEqual([
      ["Bear", "Demand slumps"],
      ["Base", "Not filed."],
      ["Bull", "4,200"],
    ]);
  });
});

describe("the audit receipt", () => {
  const base = { ok: true, audit_status: "passed", model: "m-1", revision: 2, prompt_version: "p7", input_sha256: "0123456789abcdef0123" };
  it("provenance, explanation and the entries' precedence", () => {
    const independent = auditReceipt({ ...base, independent: true, cached: true, analysis: [{ category: "coverage", severity: "high", note: "n", paths: ["a.b"] }], findings: [{ kind: "contradiction", note: "f" }] });
    expect(independent.provenance).toBe("m-1  ·  independent model  ·  rev 2  ·  p7  ·  sha256 0123456789ab…  ·  cached");
    expect(independent.explanation).toMatch(/^An independent model read/);
    expect(independent.entries, "analysis wins over findings").toEqual([{ title: "coverage", lines: ["severity high", "n", "a.b"], tone: "exception" }]);
    expect(independent.tone).toBe("supported");
    const findings = auditReceipt({ ...base, audit_status: "passed_with_notes", findings: [{ claim: "Margin", verdict: "unsupported", detail: "no filing", written_path: "w", computed_path: "c" }], analyses: [{ model: "x", text: "t" }] });
    expect(findings.entries).toEqual([{ title: "unsupported", lines: ["Margin — unsupported — no filing", "w", "c"], tone: "neutral" }]);
    expect([findings.tone, findings.result, findings.provenance.split("  ·  ")[1]]).toEqual(["bounded", "passed with notes", "fresh context"]);
    const analyses = auditReceipt({ ...base, analyses: [{ model: "x", text: "t" }] });
    expect(analyses.entries).toEqual([{ title: "x", lines: ["t"], tone: "neutral" }]);
    const clean = auditReceipt({ ...base, model: undefined });
    expect([clean.noException, clean.provenance.startsWith("unknown model"), clean.fingerprint]).toEqual([true, true, "0123456789abcdef0123"]);
  });

  it("the incomplete state and the discarded count's plural", () => {
    const failed = auditReceipt({ ok: false, error_code: "timeout", discarded_count: 1 });
    expect([failed.complete, failed.result, failed.incompleteReason, failed.tone]).toEqual([false, "did not complete", "timeout", "exception"]);
    expect(failed.explanation).toBe("This attempt does not establish a completed cross-stage audit result.");
    expect(failed.discarded).toBe("1 unusable finding discarded — each named a field this dossier does not have, or a number it does not contain.");
    expect(auditReceipt({ ok: false }).incompleteReason).toBe("No reason was returned.");
    expect(auditReceipt({ ...base, discarded_count: 3 }).discarded).toMatch(/^3 unusable findings discarded/);
    expect(auditReceipt({ ...base }).discarded).toBeNull();
  });
});

describe("what changed", () => {
  it("rows, values and kill criteria", () => {
    const rows: [name: string, change: Parameters<typeof diffRow>[0], want: string][] = [
      ["numbers with a delta", { field: "upside_pct", previous: 12.5, current: 10 }, "upside % 12.50 to 10 (-2.50)"],
      ["integers as they are", { field: "gates_passed", previous: 3, current: 4 }, "gates passed 3 to 4 (+1.00)"],
      ["not set and yes/no", { field: "mos_met", previous: null, current: true }, "mos met not set to yes"],
      ["text", { field: "moat_rating", previous: "narrow", current: "wide" }, "moat rating narrow to wide"],
    ];
    for (const [name, change, want] of rows) expect(diffRow(change), name).toBe(want);
    expect(
      whatChanged(read({ revision_diff: { verdict_diff: { moat_rating: { previous: "narrow", current: "wide" } }, kill_criteria: { added: ["ROCE < 12%"], removed: ["Debt"] } }, refresh_diff: {} })),
    ).toEqual([
      { title: "Since the last refresh of this revision", rows: ["Nothing in the verdict changed."] },
      {
        title: "Since revision 1",
        rows: [
          "moat rating narrow to wide",
          "Added as something that would prove the thesis wrong: ROCE < 12%",
          "Removed as something that would prove the thesis wrong: Debt",
        ],
      },
    ]);
  });
});

describe("the position card", () => {
  const holdings = [
    { symbol: "TCS", exchange: "NSE", asset_class: "equity" },
    { symbol: "tcs", exchange: "BSE", asset_class: "equity" },
    { symbol: "INFY", exchange: "NSE", asset_class: "equity" },
  ];
  it("finds the holding, and leaves it out for two exchanges with no dossier exchange", () => {
    expect(positionHolding(holdings, "tcs", "bse")?.exchange).toBe("BSE");
    expect(positionHolding(holdings, "TCS", null), "two exchanges").toBeNull();
    expect(positionHolding(holdings, "INFY", null)?.symbol).toBe("INFY");
    expect(positionHolding(holdings, "INFY", "BSE"), "not held there").toBeNull();
  });

  it("the 52-week sentence with clamping, and the fair-value placement", () => {
    const cases: [name: string, args: [number | null, number | null, number | null, number | null], want: string | null][] = [
      ["inside the range", [90, 100, 50, 60], "The price is 10.0% below the 52-week high, 80.0% above the low, sitting at 80% of the year's range, your entry at 20%."],
      ["above the high clamps to 100", [110, 100, 50, 40], "The price is 10.0% above the 52-week high, 120.0% above the low, sitting at 100% of the year's range, your entry at 0%."],
      ["no low", [90, 100, null, 60], "The price is 10.0% below the 52-week high."],
      ["no price", [null, 100, 50, 60], null],
    ];
    for (const [name, args, want] of cases) expect(yearRangeSentence(...args), name).toBe(want);
    const range = { bear: 100, base: 150, bull: 200 };
    const places: [number, string][] = [
      [99, "below the bear case"],
      [100, "between bear and base"],
      [150, "between base and bull"],
      [201, "above the bull case"],
    ];
    for (const [v, want] of places) expect(fairValuePlacement(v, range), String(v)).toBe(want);
    expect(priceSourceWords("spot")).toBe("quote");
    expect(priceSourceWords("close")).toBe("daily close — not a live price");
    expect(priceSourceWords(undefined)).toBe("price source unknown");
  });
});

describe("the core valuation card", () => {
  it("sorts blocks and shows the zone, the value or the reason", () => {
    expect(
      valuationBlocks([
        { name: "pe_band", value: 1234.5 },
        { name: "dcf", zone: { low: 100, mid: 150, high: 200 }, missing: ["wacc", "growth"] },
        { name: "graham", reason: "" },
      ]),
    ).toEqual([
      { name: "dcf", value: "100 – 150 – 200", needs: "needs: wacc, growth" },
      { name: "graham", value: "abstained", needs: null },
      { name: "pe band", value: "1,234.5", needs: null },
    ]);
  });
});

describe("the export sheet", () => {
  it("ledes and the built PDF's lines", async () => {
    const { exportLede, reportLines } = await import("../../src/screens/research/exporting");
    expect(exportLede(false)).toBe("The PDF is written to the data directory only — nothing leaves this computer.");
    expect(exportLede(true)).toBe("The gateway pushes the PDF to your Telegram chat.");
    const rows: [name: string, report: Parameters<typeof reportLines>[0], deliver: boolean, want: string[]][] = [
      ["written here", { ok: true, path: "/d/r.pdf", file_name: "r.pdf", size_bytes: 248320, pages: 14 }, false, ["/d/r.pdf", "r.pdf · 243 KB · 14 pages"]],
      ["default name, one page", { ok: true, pages: 1 }, false, ["dossier.pdf · 1 page"]],
      ["delivered", { ok: true, delivered: true, channel: "telegram" }, true, ["dossier.pdf", "Delivered via telegram"]],
      ["delivery failed", { ok: true, delivered: false, delivery_error: "No chat." }, true, ["dossier.pdf", "Delivery failed: No chat."]],
      ["a delivery error is not shown when nothing was to be delivered", { ok: true, delivery_error: "No chat." }, false, ["dossier.pdf"]],
    ];
    for (const [name, report, deliver, want] of rows) expect(reportLines(report, deliver), name).toEqual(want);
  });
});
