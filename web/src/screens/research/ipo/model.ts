// What the IPO pages read from offering answers: the nine IPO stages and
// their aliases, candidates and saved offerings, the official-record rule,
// and the offering view's sections, each through the tolerant readers.
import { OFFICIAL_OFFERING_DOMAINS } from "../../../config/product";
import { safeLink, safeLinkHost } from "../../../shell/safeLink";
import { indian } from "../../../shared/kit/format";
import {
  ALIASES,
  type Loose,
  isLoose,
  readFlag,
  readNumber,
  readObject,
  readRows,
  readText,
  readTexts,
  textOf,
} from "./readers";

export const UNKNOWN_ISSUER = "Unknown issuer";

export interface IpoStage {
  key: string;
  name: string;
  aliases: readonly string[];
}

export const IPO_STAGES: readonly IpoStage[] = [
  { key: "identity_timeline", name: "Identity & timeline", aliases: ["identity", "timeline"] },
  { key: "business_industry", name: "Business & industry", aliases: ["business", "industry"] },
  { key: "offer_structure", name: "Offer & proceeds", aliases: ["offer", "proceeds"] },
  { key: "financials", name: "Restated financials", aliases: ["restated_financials"] },
  { key: "earnings_quality", name: "Earnings durability", aliases: ["earnings", "earnings_durability", "drivers"] },
  { key: "governance_risks", name: "Governance & litigation", aliases: ["governance", "litigation"] },
  { key: "valuation", name: "Price-band valuation", aliases: ["price_band_valuation"] },
  { key: "demand_gmp", name: "Demand, GMP & listing", aliases: ["demand", "market_signals", "gmp"] },
  { key: "synthesis", name: "Synthesis & scenarios", aliases: ["verdict"] },
];

const FILED = new Set(["complete", "partial", "abstained", "insufficient_data"]);
export const DEFAULT_CURSOR = "identity_timeline";

/** The stage a core key names (trimmed, lower-cased; the key first, then the aliases); null when none. */
export function ipoStageOf(raw: unknown): IpoStage | null {
  if (typeof raw !== "string") return null;
  const key = raw.trim().toLowerCase();
  return IPO_STAGES.find((s) => s.key === key) ?? IPO_STAGES.find((s) => s.aliases.includes(key)) ?? null;
}

export const isFiledStatus = (status: unknown): boolean => typeof status === "string" && FILED.has(status);

/** Each known stage's status (the first row naming it wins). */
export function stageStatuses(rows: readonly unknown[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const row of rows) {
    if (!isLoose(row)) continue;
    const stage = ipoStageOf(row.stage_key ?? row.key);
    const status = textOf(row.status);
    if (stage && status !== null && !out.has(stage.key)) out.set(stage.key, status);
  }
  return out;
}

/** How many of the nine stages are filed. */
export function filedCount(rows: readonly unknown[]): number {
  let n = 0;
  for (const status of stageStatuses(rows).values()) if (isFiledStatus(status)) n += 1;
  return n;
}

/** The cursor stage's position (1–9) and name, as "3 · Offer & proceeds". */
export function cursorLabel(cursor: unknown): string {
  const stage = ipoStageOf(cursor) ?? ipoStageOf(DEFAULT_CURSOR)!;
  return `${IPO_STAGES.indexOf(stage) + 1} · ${stage.name}`;
}

/** Whether an address is an official offering record: a safe link on a configured domain or a subdomain of one. */
export function isOfficialDomain(link: unknown, domains: readonly string[] = OFFICIAL_OFFERING_DOMAINS): boolean {
  const host = safeLinkHost(link);
  if (host === null) return false;
  return domains.some((domain) => host === domain || host.endsWith(`.${domain}`));
}

function exchangesOf(record: Loose, listKeys: readonly string[]): string[] {
  const listed = readTexts(record, listKeys);
  if (listed.length > 0) return listed;
  const segment = readText(record, ["exchange_segment"]);
  return segment === null ? [] : segment.split(",").map((s) => s.trim()).filter((s) => s !== "");
}

export interface Candidate {
  id: string;
  offeringId: string | null;
  offeringKey: string | null;
  name: string;
  cin: string | null;
  board: string | null;
  exchanges: string[];
  status: string | null;
  openDate: string | null;
  closeDate: string | null;
  listingDate: string | null;
  officialLink: string | null;
  latestOfficialDocument: string | null;
  matchReasons: string[];
  /** The candidate's own verified flag, null when it says nothing. */
  verified: boolean | null;
  symbol: string | null;
  priceBand: unknown;
  issueSize: unknown;
}

export function readCandidate(record: Loose): Candidate {
  const officialLink = readText(record, ALIASES.officialLink);
  const name = readText(record, ALIASES.candidateName) ?? UNKNOWN_ISSUER;
  const offeringId = readText(record, ["offering_id"]);
  const offeringKey = readText(record, ["offering_key"]);
  const reasons = readTexts(record, ["match_reasons"]);
  return {
    id: offeringId ?? offeringKey ?? officialLink ?? name,
    offeringId,
    offeringKey,
    name,
    cin: readText(record, ["cin"]),
    board: readText(record, ALIASES.board),
    exchanges: exchangesOf(record, ["exchanges"]),
    status: readText(record, ALIASES.status),
    openDate: readText(record, ["open_date"]),
    closeDate: readText(record, ["close_date"]),
    listingDate: readText(record, ["listing_date"]),
    officialLink,
    latestOfficialDocument: readText(record, ["latest_official_document"]),
    matchReasons: reasons.length > 0 ? reasons : readTexts({ r: [record.match_type, record.research_note] }, ["r"]),
    verified: readFlag(record, ALIASES.verified),
    symbol: readText(record, ["symbol"]),
    priceBand: record.price_band,
    issueSize: record.issue_size,
  };
}

/** An official record: the verified flag when it says so, else the link's domain. */
export const isOfficialRecord = (candidate: Candidate): boolean =>
  candidate.verified === true || isOfficialDomain(candidate.officialLink);

/** The candidate sent with ipo.open: only the fields that are known. */
export function openBody(candidate: Candidate): { query: string; candidate: Loose } {
  const fields: [string, unknown][] = [
    ["offering_id", candidate.offeringId],
    ["offering_key", candidate.offeringKey],
    ["name", candidate.name === UNKNOWN_ISSUER ? null : candidate.name],
    ["cin", candidate.cin],
    ["issue_type", candidate.board],
    ["exchange_segment", candidate.exchanges.length > 0 ? candidate.exchanges.join(", ") : null],
    ["lifecycle", candidate.status],
    ["open_date", candidate.openDate],
    ["close_date", candidate.closeDate],
    ["listing_date", candidate.listingDate],
    ["official_url", candidate.officialLink],
    ["latest_official_document", candidate.latestOfficialDocument],
    ["match_reasons", candidate.matchReasons.length > 0 ? candidate.matchReasons : null],
    ["verified", candidate.verified],
  ];
  return { query: candidate.name, candidate: Object.fromEntries(fields.filter(([, v]) => v !== null)) };
}

export interface SavedOffering {
  id: string | null;
  name: string;
  legalName: string | null;
  cin: string | null;
  board: string | null;
  exchanges: string[];
  status: string | null;
  openDate: string | null;
  closeDate: string | null;
  listingDate: string | null;
  officialLink: string | null;
}

export function readSaved(record: Loose): SavedOffering {
  return {
    id: readText(record, ["id", "offering_id"]),
    name: readText(record, ALIASES.savedName) ?? UNKNOWN_ISSUER,
    legalName: readText(record, ["legal_name"]),
    cin: readText(record, ["cin"]),
    board: readText(record, ALIASES.board),
    exchanges: exchangesOf(record, ["exchanges", "proposed_exchanges"]),
    status: readText(record, ALIASES.status),
    openDate: readText(record, ALIASES.openDate),
    closeDate: readText(record, ALIASES.closeDate),
    listingDate: readText(record, ["listing_date"]),
    officialLink: readText(record, ALIASES.officialLink),
  };
}

/** Saved offerings to list: those not marked saved false, with an id to open. */
export const listedOfferings = (rows: readonly Loose[]): SavedOffering[] =>
  rows.filter((r) => r.saved !== false).map(readSaved).filter((o) => o.id !== null);

/** "board · exchanges · status": board upper-cased, exchanges joined by "/", status in words. */
export function boardLine(o: { board: string | null; exchanges: readonly string[]; status: string | null }): string {
  const status = o.status?.replace(/_/g, " ").replace(/\b\w/g, (c) => c.toUpperCase()) ?? null;
  return [o.board?.toUpperCase() ?? null, o.exchanges.length > 0 ? o.exchanges.join("/") : null, status]
    .filter((part): part is string => part !== null && part !== "")
    .join(" · ");
}

export const NO_SCHEDULE_TEXT = "Schedule not yet verified";

/** "Issue {open} → {close} · Listing {listing}", its known parts, or the no-schedule text. */
export function scheduleLine(o: { openDate: string | null; closeDate: string | null; listingDate: string | null }): string {
  const issue =
    o.openDate && o.closeDate
      ? `Issue ${o.openDate} → ${o.closeDate}`
      : o.openDate
        ? `Issue ${o.openDate}`
        : o.closeDate
          ? `Issue → ${o.closeDate}`
          : null;
  const parts = [issue, o.listingDate ? `Listing ${o.listingDate}` : null].filter((p): p is string => p !== null);
  return parts.length > 0 ? parts.join(" · ") : NO_SCHEDULE_TEXT;
}

/** A price with its currency: rupees as "₹1,250.5", another currency by its code. */
export function priceText(value: number, currency: string | null = null): string {
  const amount = indian(value, 2);
  return currency === null || currency.toUpperCase() === "INR" ? `₹${amount}` : `${currency} ${amount}`;
}

const SIZE_KEYS = [...ALIASES.issueAmount, ...ALIASES.freshIssue, ...ALIASES.offerForSale];
const CRORE_KEYS = ["total_cr", "fresh_issue_cr", "ofs_cr"];

export interface Terms {
  status: string | null;
  openDate: string | null;
  closeDate: string | null;
  listingDate: string | null;
  priceFloor: number | null;
  priceCap: number | null;
  finalIssuePrice: number | null;
  faceValue: number | null;
  lotSize: number | null;
  issueAmount: number | null;
  freshIssue: number | null;
  offerForSale: number | null;
  /** "cr" when the sizes are given only in crore fields. */
  sizeUnit: string | null;
  currency: string | null;
  registrar: string | null;
}

/** The terms record of an ipo.state answer (a list's first row; a snapshot when present). */
export function termsRecord(answer: Loose): Loose | null {
  let terms: unknown = answer.terms;
  if (Array.isArray(terms)) terms = terms[0];
  if (!isLoose(terms)) terms = answer.current_terms;
  if (!isLoose(terms)) return null;
  return isLoose(terms.snapshot) ? terms.snapshot : terms;
}

export function readTerms(record: Loose | null): Terms | null {
  if (record === null) return null;
  const band = readObject(record, ["price_band"]);
  const sized = SIZE_KEYS.filter((k) => readNumber(record, [k]) !== null);
  const croreOnly = sized.length > 0 && sized.every((k) => CRORE_KEYS.includes(k));
  const lot = readNumber(record, ["lot_size"]);
  return {
    status: readText(record, ALIASES.status),
    openDate: readText(record, ALIASES.openDate),
    closeDate: readText(record, ALIASES.closeDate),
    listingDate: readText(record, ["listing_date"]),
    priceFloor: readNumber(record, ALIASES.priceFloor) ?? readNumber(band, ["min"]),
    priceCap: readNumber(record, ALIASES.priceCap) ?? readNumber(band, ["max"]),
    finalIssuePrice: readNumber(record, ["final_issue_price"]),
    faceValue: readNumber(record, ["face_value"]),
    lotSize: lot === null ? null : Math.round(lot),
    issueAmount: readNumber(record, ALIASES.issueAmount),
    freshIssue: readNumber(record, ALIASES.freshIssue),
    offerForSale: readNumber(record, ALIASES.offerForSale),
    sizeUnit: croreOnly ? "cr" : null,
    currency: readText(record, ["currency"]) ?? readText(band, ["currency"]),
    registrar: readText(record, ["registrar"]),
  };
}

/** The price band: floor and cap joined by "–", else the final price, else "—". */
export function bandText(terms: Terms | null): string {
  if (terms === null) return "—";
  if (terms.priceFloor !== null && terms.priceCap !== null) {
    return `${priceText(terms.priceFloor, terms.currency)}–${priceText(terms.priceCap, terms.currency)}`;
  }
  if (terms.finalIssuePrice !== null) return priceText(terms.finalIssuePrice, terms.currency);
  return "—";
}

/** An issue size with its unit ("₹1,200 cr" for crore-only sizes); "—" when missing. */
export function sizeText(value: number | null, terms: Terms): string {
  if (value === null) return "—";
  const price = priceText(value, terms.currency);
  return terms.sizeUnit ? `${price} ${terms.sizeUnit}` : price;
}

export interface TimelineEvent {
  id: string;
  label: string;
  eventType: string;
  effectiveAt: string | null;
  official: boolean | null;
}

export const readTimeline = (answer: Loose): TimelineEvent[] =>
  readRows(answer, ["timeline"]).map((row, i) => ({
    id: readText(row, ["id"]) ?? String(i),
    label: readText(row, ["label"]) ?? readText(row, ["event_type", "type"]) ?? "event",
    eventType: readText(row, ["event_type", "type"]) ?? "event",
    effectiveAt: readText(row, ["effective_at", "date"]),
    official: readFlag(row, ["official"]),
  }));

export interface FinancialRow {
  metric: string;
  rawLabel: string | null;
  fiscal: string | null;
  basis: string | null;
  shown: string;
  audited: boolean | null;
  restated: boolean | null;
  verification: string | null;
  sourceLink: string | null;
  sourcePage: number | null;
}

/** A financial figure: the normalised value with its currency, else the value with two decimals and its scale. */
function financialValue(row: Loose): string {
  const currency = readText(row, ["currency"]);
  const normalized = readNumber(row, ["unit_normalized_value"]);
  if (normalized !== null) return priceText(normalized, currency);
  const value = readNumber(row, ["value"]);
  if (value === null) return "—";
  const scale = readText(row, ["scale", "unit"]);
  return scale ? `${value.toFixed(2)} ${scale}` : value.toFixed(2);
}

export const readFinancials = (answer: Loose): FinancialRow[] =>
  readRows(answer, ["financials", "financial_summary"]).map((row) => {
    const page = readNumber(row, ["source_page"]);
    return {
      metric: readText(row, ["metric_key", "metric", "raw_label"]) ?? "—",
      rawLabel: readText(row, ["raw_label"]),
      fiscal: readText(row, ["fiscal_label", "period", "period_end"]),
      basis: readText(row, ["basis"]),
      shown: financialValue(row),
      audited: readFlag(row, ["audited"]),
      restated: readFlag(row, ["restated"]),
      verification: readText(row, ["verification_status"]),
      sourceLink: safeLink(row.source_url),
      sourcePage: page === null ? null : Math.round(page),
    };
  });

export interface Comparison {
  label: string;
  current: string | null;
  previous: string | null;
  growth: string;
}

export const readComparisons = (answer: Loose): Comparison[] =>
  readRows(answer, ["financial_comparisons"]).map((row) => {
    const growth = readNumber(row, ["growth_pct"]);
    return {
      label: readText(row, ["comparison", "metric"]) ?? "—",
      current: readText(row, ["current_period"]),
      previous: readText(row, ["previous_period"]),
      growth: growth === null ? "not comparable" : `${growth > 0 ? "+" : ""}${growth.toFixed(2)}%`,
    };
  });

export interface Driver {
  metric: string;
  category: string;
  narrative: string | null;
  recurrence: string | null;
  durability: string | null;
  cashNature: string | null;
  origin: string | null;
  confidence: number | null;
}

export const readDrivers = (answer: Loose): Driver[] =>
  readRows(answer, ["earnings_drivers"]).map((row) => ({
    metric: readText(row, ["metric"]) ?? "—",
    category: readText(row, ["category", "driver_category"]) ?? "unclassified",
    narrative: readText(row, ["narrative"]),
    recurrence: readText(row, ["recurrence"]),
    durability: readText(row, ["durability", "durability_class"]),
    cashNature: readText(row, ["cash_nature"]),
    origin: readText(row, ["origin"]),
    confidence: readNumber(row, ["confidence"]),
  }));

export interface QualityFlag {
  id: string;
  severity: string | null;
  title: string;
  detail: string | null;
  temporary: boolean;
}

const TEMPORARY_PERSISTENCE = new Set(["one_time", "temporary", "cyclical"]);

export function readQualityFlags(answer: Loose): QualityFlag[] {
  const list = [answer.quality_flags, answer.earnings_quality_flags, answer.earnings_flags].find(Array.isArray) ?? [];
  return (list as unknown[]).flatMap((item, i): QualityFlag[] => {
    const plain = textOf(item);
    if (plain !== null) return [{ id: String(i), severity: null, title: plain, detail: null, temporary: false }];
    if (!isLoose(item)) return [];
    const persistence = readText(item, ["persistence"])?.toLowerCase() ?? "";
    return [
      {
        id: readText(item, ["id"]) ?? String(i),
        severity: readText(item, ["severity", "impact"]),
        title: readText(item, ["title", "flag", "category"]) ?? "Quality flag",
        detail: readText(item, ["detail", "note", "explanation"]),
        temporary: readFlag(item, ["temporary"]) ?? TEMPORARY_PERSISTENCE.has(persistence),
      },
    ];
  });
}

export interface Valuation {
  marketCapLow: number | null;
  marketCapHigh: number | null;
  currency: string | null;
  eps: number | null;
  peLow: number | null;
  peHigh: number | null;
  earningsBasis: string | null;
  assessment: string | null;
  assumptions: string[];
  gmpExcluded: boolean | null;
}

export function readValuation(answer: Loose): Valuation | null {
  let v = readObject(answer, ["valuation"]);
  if (v && isLoose(v.valuation)) v = v.valuation;
  if (v === null) return null;
  const assumptions = readTexts(v, ["key_assumptions"]);
  const single = assumptions.length === 0 ? readText(v, ["key_assumptions"]) : null;
  return {
    marketCapLow: readNumber(v, ["market_cap_at_band_low", "market_cap_low"]),
    marketCapHigh: readNumber(v, ["market_cap_at_band_high", "market_cap_high"]),
    currency: readText(v, ["currency"]),
    eps: readNumber(v, ["normalised_eps", "normalized_eps"]),
    peLow: readNumber(v, ["pe_at_band_low", "pe_low"]),
    peHigh: readNumber(v, ["pe_at_band_high", "pe_high"]),
    earningsBasis: readText(v, ["earnings_basis"]),
    assessment: readText(v, ["valuation_assessment"]),
    assumptions: single ? [single] : assumptions,
    gmpExcluded: readFlag(v, ["gmp_excluded"]),
  };
}

export interface Synthesis {
  thesis: string | null;
  durability: string | null;
  valuation: string | null;
  governance: string | null;
  confidence: string | null;
}

export function readSynthesis(answer: Loose): Synthesis | null {
  let s = readObject(answer, ["synthesis"]);
  if (s && isLoose(s.synthesis)) s = s.synthesis;
  if (s === null) return null;
  return {
    thesis: readText(s, ["thesis", "summary"]),
    durability: readText(s, ["durability_summary"]),
    valuation: readText(s, ["valuation_summary"]),
    governance: readText(s, ["governance_summary"]),
    confidence: readText(s, ["confidence_summary"]),
  };
}

export interface GmpQuote {
  provider: string;
  quoteType: string;
  value: number | null;
  currency: string | null;
  asOf: string | null;
  verification: string | null;
}

export const readGmp = (answer: Loose): GmpQuote[] =>
  readRows(answer, ["gmp", "grey_market"]).map((row) => ({
    provider: readText(row, ["provider"]) ?? "—",
    quoteType: readText(row, ["quote_type"]) ?? "gmp",
    value: readNumber(row, ["value", "gmp"]),
    currency: readText(row, ["currency"]),
    asOf: readText(row, ["source_updated_at", "as_of", "fetched_at"]),
    verification: readText(row, ["verification_status"]),
  }));

export interface Subscription {
  category: string;
  multiple: number | null;
  qib: number | null;
  nii: number | null;
  retail: number | null;
  provisional: boolean | null;
  asOf: string | null;
}

export const readSubscriptions = (answer: Loose): Subscription[] =>
  readRows(answer, ["subscriptions", "subscription"]).map((row) => ({
    category: readText(row, ["category"]) ?? "total",
    multiple: readNumber(row, ["subscription_multiple", "multiple", "total_x"]),
    qib: readNumber(row, ["qib_x"]),
    nii: readNumber(row, ["nii_x"]),
    retail: readNumber(row, ["retail_x"]),
    provisional: readFlag(row, ["provisional"]),
    asOf: readText(row, ["source_updated_at", "as_of", "fetched_at"]),
  }));

export interface Evidence {
  claim: string;
  link: string | null;
  title: string | null;
  tier: string | null;
  publishedAt: string | null;
  verification: string | null;
}

export const readEvidence = (answer: Loose): Evidence[] =>
  readRows(answer, ["evidence"]).map((row) => ({
    claim: readText(row, ["claim"]) ?? "Source receipt",
    link: safeLink(readText(row, ["source_url", "url"])),
    title: readText(row, ["title", "source_title", "source"]),
    tier: readText(row, ["source_tier", "source_type"]),
    publishedAt: readText(row, ["published_at"]),
    verification: readText(row, ["verification", "verification_verdict", "verdict"]),
  }));

export const readGaps = (answer: Loose): string[] => readTexts(answer, ["gaps"]);

export function readWarnings(answer: Loose): string[] {
  const warnings = readTexts(answer, ["warnings"]);
  return warnings.length > 0 ? warnings : readTexts(answer, ["disclaimers"]);
}

/** The "x.xx" multiple form of a P/E ("24.50x"). */
export const multipleText = (value: number | null): string => (value === null ? "—" : `${value.toFixed(2)}x`);
