import { describe, expect, it } from "vitest";
import {
  currencyTotals,
  dossierMarks,
  dossierState,
  heroMove,
  joinWarnings,
  densityFor,
  groupActivity,
  mergeOlder,
  overviewInterval,
  provenance,
  sortHoldings,
  syncVenues,
  toggleSort,
  tradeLine,
  trendLabel,
  trendMove,
  type LedgerSort,
} from "../../src/screens/portfolio/model";
import { toSeconds } from "../../src/shared/kit/format";
import { holdingSchema, type Holding, type Transaction } from "../../src/screens/portfolio/api/schemas";

// Runs under TZ=UTC and TZ=America/Los_Angeles: the IST clock must not move.
const ist = (y: number, m: number, d: number, hh: number, mm: number) => Date.UTC(y, m - 1, d, hh, mm) - 330 * 60_000;
const h = (fields: Partial<Holding> & { symbol: string }): Holding => holdingSchema.parse(fields);

describe("overview cadence by the IST clock", () => {
  // 14 Dec 2026 is a Monday; 19 Dec a Saturday.
  const rows: [name: string, at: number, want: number][] = [
    ["09:14 before the open", ist(2026, 12, 14, 9, 14), 30_000],
    ["09:15 the open", ist(2026, 12, 14, 9, 15), 1_000],
    ["15:30 the close is inside", ist(2026, 12, 14, 15, 30), 1_000],
    ["15:31 after the close", ist(2026, 12, 14, 15, 31), 30_000],
    ["Saturday midday", ist(2026, 12, 19, 12, 0), 30_000],
    ["Friday 15:00", ist(2026, 12, 18, 15, 0), 1_000],
  ];
  it.each(rows)("%s", (name, at, want) => expect(overviewInterval(at), name).toBe(want));
});

describe("price provenance", () => {
  const inSession = ist(2026, 12, 14, 11, 0);
  const evening = ist(2026, 12, 14, 20, 0);
  const now = (at: number) => at / 1000;
  const rows: [name: string, at: number, holdings: Holding[], want: string][] = [
    ["all live and fresh", inSession, [h({ symbol: "A", asset_class: "equity", price: 1, price_source: "live", price_as_of: now(inSession) - 5 })], "LIVE"],
    [
      "all live but one five days old",
      inSession,
      [
        h({ symbol: "A", asset_class: "equity", price: 1, price_source: "live", price_as_of: now(inSession) - 5 }),
        h({ symbol: "B", asset_class: "equity", price: 1, price_source: "spot", price_as_of: now(inSession) - 5 * 86_400 }),
      ],
      "STALE PRICES",
    ],
    [
      "some live",
      inSession,
      [
        h({ symbol: "A", asset_class: "equity", price: 1, price_source: "live", price_as_of: now(inSession) }),
        h({ symbol: "B", asset_class: "equity", price: 1, price_source: "close", price_as_of: now(inSession) }),
      ],
      "PARTLY LIVE",
    ],
    ["none live in the session", inSession, [h({ symbol: "A", asset_class: "equity", price: 1, price_source: "close", price_as_of: now(inSession) - 3600 })], "STALE PRICES"],
    ["none live outside it", evening, [h({ symbol: "A", asset_class: "equity", price: 1, price_source: "close", price_as_of: now(evening) - 3600 })], "STORED / LAST CLOSE"],
    ["milliseconds read as such", evening, [h({ symbol: "A", asset_class: "equity", price: 1, price_source: "close", price_as_of: evening - 3_600_000 })], "STORED / LAST CLOSE"],
    ["all cash", evening, [h({ symbol: "INR", asset_class: "cash", market_value: 10 })], "RECORDED BALANCES"],
    ["none priced", evening, [h({ symbol: "A", asset_class: "equity" })], "NOT PRICED"],
  ];
  it.each(rows)("%s", (name, at, holdings, want) => expect(provenance(holdings, at).state, name).toBe(want));

  it("counts priced and live rows, sources and the oldest time", () => {
    const p = provenance(
      [
        h({ symbol: "A", price: 1, price_source: "LIVE", price_as_of: 2_000_000_000_000 }),
        h({ symbol: "B", market_value: 5, price_source: "close", price_as_of: 1_000 }),
        h({ symbol: "C" }),
      ],
      ist(2026, 12, 14, 20, 0),
    );
    expect(p).toMatchObject({ priced: 2, total: 3, live: 1, sources: ["live", "close"], oldest: 1_000 });
    const band = provenance([h({ symbol: "A", price: 1, price_as_of: ist(2026, 12, 14, 9, 15) / 1000 })], ist(2026, 12, 14, 20, 0));
    expect(band.oldestText, "the oldest price carries its age").toBe("oldest price 14 Dec 2026, 09:15 IST · 10h 45m ago");
  });
});

describe("per-currency totals", () => {
  const rows: [name: string, holdings: Holding[], check: (t: ReturnType<typeof currencyTotals>) => void][] = [
    [
      "a missing cost basis keeps value and day move",
      [
        h({ symbol: "A", currency: "inr", market_value: 110, day_change_pct: 10, has_cost_basis: true, cost: 100 }),
        h({ symbol: "B", currency: "INR", market_value: 100, day_change_pct: 0, has_cost_basis: false }),
      ],
      ([t]) => {
        expect(t?.marketValue).toBe(210);
        expect(t?.gain).toBeNull();
        expect(t?.dayMove).toBeCloseTo(10);
        expect(t?.dayCovered).toBe(2);
        expect(t?.notes).toEqual(["Cost basis covers 1 of 2 holdings; gain unavailable."]);
      },
    ],
    [
      "gain when every holding is valued with a basis",
      [h({ symbol: "A", currency: "INR", market_value: 150, has_cost_basis: true, cost: 100 })],
      ([t]) => {
        expect(t?.gain).toBe(50);
        expect(t?.gainPct).toBe(50);
        expect(t?.notes).toEqual([]);
      },
    ],
    [
      "an unvalued holding withholds the total",
      [h({ symbol: "A", currency: "USD", market_value: 5 }), h({ symbol: "B", currency: "USD" })],
      ([t]) => {
        expect(t?.marketValue).toBeNull();
        expect(t?.notes).toContain("1 of 2 holdings valued; total unavailable.");
      },
    ],
    [
      "no currency",
      [h({ symbol: "A", market_value: 5 })],
      ([t]) => {
        expect(t?.currency).toBe("—");
        expect(t?.marketValue).toBeNull();
        expect(t?.notes).toContain("Currency unavailable; total withheld.");
        expect(t?.allocation, "no split of a withheld total").toEqual([]);
      },
    ],
    [
      "a day change of -100% is left out",
      [h({ symbol: "A", currency: "INR", market_value: 0, day_change_pct: -100 }), h({ symbol: "B", currency: "INR", market_value: 50, day_change_pct: 25 })],
      ([t]) => {
        expect(t?.dayCovered).toBe(1);
        expect(t?.dayMove).toBeCloseTo(10);
        expect(t?.dayPct).toBeCloseTo(25);
      },
    ],
    [
      "INR first, then alphabetically; price currency wins",
      [h({ symbol: "A", currency: "USD", market_value: 1 }), h({ symbol: "B", currency: "EUR", price_currency: "inr", market_value: 1 }), h({ symbol: "C", currency: "AUD", market_value: 1 })],
      (t) => expect(t.map((x) => x.currency)).toEqual(["INR", "AUD", "USD"]),
    ],
    [
      "five largest plus Other, grouped by symbol",
      ["A", "B", "C", "D", "E", "F", "G", "A"].map((s, i) => h({ symbol: s, currency: "INR", market_value: 10 - i })),
      ([t]) => {
        expect(t?.allocation.map((a) => a.label)).toEqual(["A", "B", "C", "D", "E", "Other"]);
        expect(t?.allocation[0]?.value).toBe(13);
        expect(t?.allocation[5]?.value).toBe(4 + 5);
        expect(t?.allocation.reduce((s, a) => s + a.share, 0)).toBeCloseTo(100);
      },
    ],
  ];
  it.each(rows)("%s", (_name, holdings, check) => check(currencyTotals(holdings)));
});

describe("the ledger", () => {
  const trendRows: [name: string, holding: Holding, want: number | null][] = [
    ["tape against the previous close", h({ symbol: "A", spark_span: "tape", price: 110, day_change_pct: 10, sparkline: [101, 105, 121] }), 21],
    ["tape at -100% has no baseline", h({ symbol: "A", spark_span: "tape", price: 0, day_change_pct: -100, sparkline: [1, 2] }), null],
    ["daily against the first point", h({ symbol: "A", spark_span: "daily", sparkline: [50, 60, 75] }), 50],
    ["no series", h({ symbol: "A", spark_span: "daily" }), null],
    ["a zero first point", h({ symbol: "A", sparkline: [0, 5] }), null],
  ];
  it.each(trendRows)("trend move: %s", (name, holding, want) => {
    const got = trendMove(holding);
    if (want === null) expect(got, name).toBeNull();
    else expect(got, name).toBeCloseTo(want);
  });

  const book = [
    h({ symbol: "B", qty: 5, price: 20, price_as_of: 1_700_000_000 }),
    h({ symbol: "A", price: 30, price_as_of: 1_700_000_100_000 }),
    h({ symbol: "C", qty: 2 }),
  ];
  const sortRows: [name: string, sort: LedgerSort, want: string[]][] = [
    ["holding forward", { id: "holding", order: "forward" }, ["A", "B", "C"]],
    ["quantity: missing counts as 0", { id: "qty", order: "forward" }, ["A", "C", "B"]],
    ["price reverse: missing last", { id: "price", order: "reverse" }, ["A", "B", "C"]],
    ["price forward: missing is -infinity", { id: "price", order: "forward" }, ["C", "B", "A"]],
    ["price as of mixes seconds and milliseconds", { id: "as_of", order: "reverse" }, ["A", "B", "C"]],
  ];
  it.each(sortRows)("sort: %s", (name, sort, want) => expect(sortHoldings(book, sort).map((x) => x.symbol), name).toEqual(want));

  it("header clicks toggle the active column and start others in their default direction", () => {
    const steps: [name: string, from: LedgerSort, click: LedgerSort["id"], want: LedgerSort][] = [
      ["same column flips", { id: "holding", order: "forward" }, "holding", { id: "holding", order: "reverse" }],
      ["flips back", { id: "price", order: "reverse" }, "price", { id: "price", order: "forward" }],
      ["a number column starts descending", { id: "holding", order: "forward" }, "gain", { id: "gain", order: "reverse" }],
      ["holding starts ascending", { id: "gain", order: "reverse" }, "holding", { id: "holding", order: "forward" }],
    ];
    for (const [name, from, click, want] of steps) expect(toggleSort(from, click), name).toEqual(want);
  });

  const densityRows: [name: string, width: number, zoom: number, want: string][] = [
    ["1060 at zoom 1", 1060, 1, "wide"],
    ["1059 at zoom 1", 1059, 1, "medium"],
    ["890 at zoom 1", 890, 1, "medium"],
    ["520 at zoom 1", 520, 1, "compact"],
    ["519 at zoom 1", 519, 1, "tight"],
    ["1060 at zoom 1.5", 1060, 1.5, "compact"],
    ["1590 at zoom 1.5", 1590, 1.5, "wide"],
    ["1335 at zoom 1.5", 1335, 1.5, "medium"],
    ["779 at zoom 1.5", 779, 1.5, "tight"],
  ];
  it.each(densityRows)("density: %s", (name, width, zoom, want) => expect(densityFor(width, zoom), name).toBe(want));

  it("labels the trend column by the rows' spans", () => {
    expect(trendLabel([h({ symbol: "A", spark_span: "tape" }), h({ symbol: "B", spark_span: "tape" })])).toBe("TAPE");
    expect(trendLabel([h({ symbol: "A", spark_span: "daily" })])).toBe("30D");
    expect(trendLabel([h({ symbol: "A", spark_span: "tape" }), h({ symbol: "B", spark_span: "daily" })])).toBe("TREND");
  });

  it("reads price_as_of in seconds and milliseconds alike", () => {
    expect(toSeconds(1_700_000_000)).toBe(1_700_000_000);
    expect(toSeconds(1_700_000_000_000)).toBe(1_700_000_000);
    expect(toSeconds(null)).toBeNull();
  });
});

describe("activity", () => {
  const tx = (id: string, ts: number, side = "buy"): Transaction => ({ id, ts, side, qty: 2, price: 1234.5 });

  it("never duplicates a transaction when older rows overlap", () => {
    const held = [tx("1", 3), tx("2", 2)];
    const merged = mergeOlder(held, [tx("2", 2), tx("3", 1), tx("3", 1)]);
    expect(merged.map((t) => t.id)).toEqual(["1", "2", "3"]);
  });

  it("groups by IST day, newest first, with 'Sep'", () => {
    const groups = groupActivity([
      { ...tx("a", Date.UTC(2026, 8, 14, 18, 29) / 1000), executed_ts: null },
      tx("b", Date.UTC(2026, 8, 14, 18, 31) / 1000),
      { id: "c", executed_ts: Date.UTC(2026, 8, 14, 4, 0), ts: 1 },
    ]);
    expect(groups.map((g) => [g.day, g.rows.map((r) => r.id)])).toEqual([
      ["15 Sep 2026", ["b"]],
      ["14 Sep 2026", ["a", "c"]],
    ]);
  });

  it("writes buys and sells", () => {
    expect(tradeLine(tx("1", 1))).toBe("+2 @ 1,234.50");
    expect(tradeLine(tx("1", 1, "sell"))).toBe("−2 @ 1,234.50");
  });

  it("syncs every venue but the manual one", () => {
    expect(syncVenues({ venues: ["zerodha", "manual", "upstox", "zerodha"] })).toEqual(["zerodha", "upstox"]);
    expect(syncVenues({ accounts: [{ venue: "MANUAL" }, { venue: "fyers" }] })).toEqual(["fyers"]);
    expect(syncVenues(null)).toEqual([]);
    expect(syncVenues({ holdings: [{ venue: "manual" }, { venue: "kite" }, { venue: null, source: "manual" }, { venue: "kite" }] }), "the book's holdings").toEqual([
      "kite",
    ]);
  });

  it("joins the warnings with a middle dot and drops blank ones", () => {
    expect(joinWarnings(["kite: 2 trades skipped", " ", "upstox: token expires today"])).toBe("kite: 2 trades skipped · upstox: token expires today");
    expect(joinWarnings([])).toBe("");
  });
});

describe("dossier marks", () => {
  const rows: [name: string, dossier: Parameters<typeof dossierState>[0], want: string][] = [
    ["invalidated", { status: "invalidated", freshness: { state: "out_of_date" } }, "on hold"],
    ["open", { status: "open" }, "in progress"],
    ["no status", {}, "in progress"],
    ["complete, out of date", { status: "complete", freshness: { state: "out_of_date" } }, "complete · out of date"],
    ["complete, news since", { status: "complete", freshness: { state: "new_since_filed" } }, "complete · news since"],
    ["complete and current", { status: "complete", freshness: { state: "current" } }, "complete"],
    ["complete without freshness", { status: "complete", freshness: null }, "complete"],
  ];
  it.each(rows)("%s", (name, dossier, want) => expect(dossierState(dossier), name).toBe(want));

  it("finds a dossier by the holding's symbol in any case", () => {
    const marks = dossierMarks([{ subject: "tcs", status: "complete" }, { subject: " ", status: "open" }]);
    expect(marks.get("TCS"), "lower-case subject").toEqual({ subject: "tcs", state: "complete" });
    expect(marks.size, "a blank subject is no dossier").toBe(1);
  });
});

describe("the chart hero's move", () => {
  const rows: [name: string, price: number | null, pct: number | null, index: boolean, prev: number | null, want: string | null][] = [
    ["a rise", 110, 10, false, null, "+10.00 today"],
    ["a fall", 90, -10, false, null, "−10.00 today"],
    ["an index against its previous close, in points", 24310.5, 0.46, true, 24200, "+110.50 points today"],
    ["an index without one, from its day change", 24310.5, (24310.5 / 24200 - 1) * 100, true, null, "+110.50 points today"],
    ["a zero previous close is none", 110, 10, false, 0, "+10.00 today"],
    ["no day change", 100, null, false, null, null],
    ["no price", null, 2, false, 100, null],
    ["a −100% day", 0, -100, false, null, null],
  ];
  it.each(rows)("%s", (name, price, pct, index, prev, want) => expect(heroMove(price, pct, index, prev), name).toBe(want));
});
