import { describe, expect, it } from "vitest";
import {
  bandText,
  boardLine,
  cursorLabel,
  filedCount,
  ipoStageOf,
  listedOfferings,
  openBody,
  readCandidate,
  readComparisons,
  readEvidence,
  readFinancials,
  readQualityFlags,
  readTerms,
  scheduleLine,
  sizeText,
  termsRecord,
} from "../../src/screens/research/ipo/model";
import { fixture } from "../../test-support/fixtures.js";

describe("the nine IPO stages", () => {
  const rows: [row: string, raw: unknown, key: string | null][] = [
    ["the key", "identity_timeline", "identity_timeline"],
    ["trimmed and lower-cased", "  Offer_Structure ", "offer_structure"],
    ["an alias", "Litigation", "governance_risks"],
    ["the last stage's alias", "verdict", "synthesis"],
    ["GMP alias", "gmp", "demand_gmp"],
    ["an unknown key", "moat", null],
    ["not text", 3, null],
  ];
  it.each(rows)("%s", (row, raw, key) => {
    expect(ipoStageOf(raw)?.key ?? null, row).toBe(key);
  });

  it("counts each filed stage once, through its aliases", () => {
    const stages = [
      { stage_key: "identity", status: "complete" },
      { key: "timeline", status: "partial" }, // the same stage again: the first row wins
      { stage_key: "business", status: "abstained" },
      { key: "offer", status: "insufficient_data" },
      { stage_key: "financials", status: "running" },
      { stage_key: "unknown", status: "complete" },
    ];
    expect(filedCount(stages)).toBe(3);
  });

  it("the cursor label is the position and name, defaulting to the first stage", () => {
    expect(cursorLabel("price_band_valuation"), "alias").toBe("7 · Price-band valuation");
    expect(cursorLabel(null), "default").toBe("1 · Identity & timeline");
  });
});

describe("candidates and saved offerings", () => {
  it("reads a candidate's aliases and sends only the known fields when opened", () => {
    const c = readCandidate({
      offering_key: "sme-kestrel",
      display_name: "Kestrel Foods",
      issue_type: "sme",
      exchange_segment: "NSE EMERGE, BSE SME",
      lifecycle: "draft_filed",
      source_url: "https://www.bseindia.com/kestrel",
      match_type: "name",
      research_note: "unknown",
      verified_official: "no",
    });
    expect(c.id, "id falls back to the key").toBe("sme-kestrel");
    expect(boardLine(c), "board line").toBe("SME · NSE EMERGE/BSE SME · Draft Filed");
    expect(openBody(c)).toEqual({
      query: "Kestrel Foods",
      candidate: {
        offering_key: "sme-kestrel",
        name: "Kestrel Foods",
        issue_type: "sme",
        exchange_segment: "NSE EMERGE, BSE SME",
        lifecycle: "draft_filed",
        official_url: "https://www.bseindia.com/kestrel",
        match_reasons: ["name"],
        verified: false,
      },
    });
  });

  it("an anonymous candidate is the unknown issuer, keyed by its link", () => {
    const c = readCandidate({ official_url: "https://nseindia.com/x" });
    expect([c.name, c.id]).toEqual(["Unknown issuer", "https://nseindia.com/x"]);
  });

  it("lists saved offerings without those marked saved false, with their schedules", () => {
    const rows = fixture("ipo.list", "saved").data.offerings;
    const listed = listedOfferings(rows);
    expect(listed.map((o) => [o.name, boardLine(o), scheduleLine(o)])).toEqual([
      ["Aurora Cables Limited", "MAINBOARD · NSE/BSE · Open For Subscription", "Issue 2026-12-10 → 2026-12-14 · Listing 2026-12-17"],
      ["Heron Logistics", "SME · NSE · Draft Filed", "Schedule not yet verified"],
    ]);
  });

  const schedules: [row: string, open: string | null, close: string | null, listing: string | null, expected: string][] = [
    ["only the listing", null, null, "2026-12-17", "Listing 2026-12-17"],
    ["only the opening", "2026-12-10", null, null, "Issue 2026-12-10"],
    ["close and listing", null, "2026-12-14", "2026-12-17", "Issue → 2026-12-14 · Listing 2026-12-17"],
  ];
  it.each(schedules)("schedule: %s", (row, openDate, closeDate, listingDate, expected) => {
    expect(scheduleLine({ openDate, closeDate, listingDate }), row).toBe(expected);
  });
});

describe("offer terms", () => {
  it("a band given only as price_band {min, max} is joined by an en dash", () => {
    const terms = readTerms(termsRecord({ terms: { price_band: { min: "₹412", max: 434, currency: "INR" } } }));
    expect(bandText(terms)).toBe("₹412–₹434");
  });

  it("crore-only sizes carry the unit, the lot size is rounded, a list's snapshot is read", () => {
    const terms = readTerms(termsRecord(fixture("ipo.state", "full").data))!;
    expect(
      [sizeText(terms.issueAmount, terms), sizeText(terms.freshIssue, terms), sizeText(terms.offerForSale, terms), terms.lotSize],
    ).toEqual(["₹1,250.5 cr", "₹800 cr", "₹450.5 cr", 34]);
  });

  const bands: [row: string, answer: Record<string, unknown>, band: string, issue: string][] = [
    ["floor and cap keys win over the band", { current_terms: { price_floor: 100, price_cap: "110", price_band: { min: 1, max: 2 } } }, "₹100–₹110", "—"],
    ["the final price alone", { terms: [{ final_issue_price: "₹95", issue_size: "2,000" }] }, "₹95", "₹2,000"],
    ["a plain size beside a crore size drops the unit", { terms: { issue_amount: 5000, fresh_issue_cr: 20 } }, "—", "₹5,000"],
    ["another currency", { terms: { price_band_low: 10, price_band_high: 12, currency: "USD" } }, "USD 10–USD 12", "—"],
    ["no terms", {}, "—", "—"],
  ];
  it.each(bands)("%s", (row, answer, band, issue) => {
    const terms = readTerms(termsRecord(answer));
    expect(bandText(terms), `${row}: band`).toBe(band);
    expect(terms ? sizeText(terms.issueAmount, terms) : "—", `${row}: issue size`).toBe(issue);
  });
});

describe("the offering sections", () => {
  const full = fixture("ipo.state", "full").data;

  it("financials show the value with two decimals and the scale, the page rounded and only safe links", () => {
    const row = readFinancials(full)[0]!;
    expect([row.metric, row.fiscal, row.shown, row.sourcePage, row.sourceLink]).toEqual([
      "revenue",
      "FY26",
      "1840.26 crore",
      212,
      "https://www.sebi.gov.in/filings/aurora-rhp.pdf",
    ]);
    expect(readFinancials({ financial_summary: [{ metric: "PAT", unit_normalized_value: 12.5, currency: "INR", source_url: "http://x.in" }] })[0])
      .toMatchObject({ shown: "₹12.5", sourceLink: null });
  });

  it("comparisons read growth as a signed percent with two decimals, else not comparable", () => {
    expect(readComparisons(full).map((c) => c.growth)).toEqual(["+18.46%", "not comparable"]);
  });

  it("quality flags read texts and objects with their fallbacks", () => {
    expect(readQualityFlags(full).map((f) => [f.title, f.severity, f.detail, f.temporary])).toEqual([
      ["Customer concentration above 30%", null, null, false],
      ["One-time export incentive", "medium", "FY26 other income", true],
    ]);
    expect(readQualityFlags({ earnings_flags: [{ category: "fx" }, {}] }).map((f) => f.title)).toEqual(["fx", "Quality flag"]);
  });

  it("evidence keeps its claim fallback and drops an unsafe link", () => {
    expect(readEvidence(full).map((e) => [e.claim, e.link, e.title, e.verification])).toEqual([
      ["Price band", "https://www.nseindia.com/ipo/aurora", "NSE issue page", null],
      ["Lot size", null, "Unsafe link", "supported"],
    ]);
    expect(readEvidence({ evidence: [{}] })[0]?.claim).toBe("Source receipt");
  });
});
