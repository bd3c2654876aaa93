// A filed stage's findings as display items: the stage's own field order,
// then the other fields by name, "news_read" last; labels from the table or
// made from the field name; numbers with Indian grouping. Findings are
// arbitrary JSON from the core and are only ever shown as text.
import { indian } from "../../shared/kit/format";

const OWN_ORDER: Record<string, readonly string[]> = {
  mandate: ["description", "revenue_segments", "geography", "earnings_model", "key_products", "recent_changes"],
  industry: ["five_forces", "market_share_pct", "industry_growth_pct", "maturity", "cyclicality", "tam", "market_definition", "competitors", "sector_kpis", "value_chain", "regulatory_notes"],
  moat: ["rating", "trend", "durability_years", "moat_sources", "pricing_power", "pricing_evidence", "price_raise_5pct", "revenue_engine", "counter_evidence"],
  financials: [
    "revenue_cagr_3y_pct", "revenue_cagr_5y_pct", "earnings_cagr_3y_pct", "gross_margin_pct", "operating_margin_pct", "net_margin_pct", "roic_pct",
    "wacc_pct", "roic_vs_wacc", "cash_conversion_pct", "debt_to_equity", "interest_coverage", "share_count_trend", "accounting_flags", "period_comparison",
    "capital_allocation_notes",
  ],
  management: [
    "insider_ownership_pct", "institutional_ownership_pct", "promoter_pledging_pct", "related_party_txn_pct", "related_party_notes", "auditor",
    "auditor_tenure_years", "board_independence", "compensation_structure", "capital_allocation_record", "red_flags",
  ],
  valuation: [
    "fair_value_range", "upside_pct", "verdict", "current_pe", "pe_5y_avg", "peg_ratio", "peg_growth_rate_used", "peg_basis", "ev_ebitda", "pb",
    "implied_growth_pct", "scenarios", "peer_comparison", "news_adjustment", "base_normalisation", "key_assumptions", "what_would_change_the_verdict",
  ],
  premortem: ["premortem", "top_risks", "price_invalidation", "bear_case", "kill_criteria", "bull_case_weaknesses", "red_flags", "base_rate_note"],
  catalysts: ["catalysts", "monitorables", "variant_view", "consensus", "upgrade_triggers", "downgrade_triggers"],
  synthesis: ["synthesis", "pros", "cons", "bear_base_bull", "red_flags", "monitorables"],
};

/** Fields shown only where their stage lists them. */
const HIDDEN_ELSEWHERE = new Set([
  "news_read", "status", "gaps", "five_forces", "fair_value_range", "revenue_segments", "geography", "top_risks", "scenarios", "peer_comparison",
  "catalysts", "monitorables", "pros", "cons", "bear_base_bull", "news_adjustment", "variant_view", "consensus", "period_comparison",
]);

const ROW_LISTS = new Set([
  "revenue_segments", "geography", "top_risks", "scenarios", "peer_comparison", "catalysts", "monitorables", "pros", "cons", "bear_base_bull",
  "variant_view", "consensus", "period_comparison",
]);

const LABELS: Record<string, string> = {
  roic_pct: "ROIC", wacc_pct: "WACC", roic_vs_wacc: "ROIC vs WACC", tam: "Market size", peg_ratio: "PEG", peg_basis: "PEG basis",
  peg_growth_rate_used: "PEG growth used", current_pe: "P/E (current)", pe_5y_avg: "P/E (5y avg)", ev_ebitda: "EV/EBITDA", pb: "P/B",
  revenue_cagr_3y_pct: "Revenue CAGR 3y", revenue_cagr_5y_pct: "Revenue CAGR 5y", earnings_cagr_3y_pct: "Earnings CAGR 3y",
  gross_margin_pct: "Gross margin", operating_margin_pct: "Operating margin", net_margin_pct: "Net margin", cash_conversion_pct: "Cash conversion",
  debt_to_equity: "Debt/equity", interest_coverage: "Interest coverage", share_count_trend: "Share count", upside_pct: "Upside to base",
  implied_growth_pct: "Implied growth", price_invalidation: "Price invalidation", insider_ownership_pct: "Insider ownership",
  institutional_ownership_pct: "Institutional ownership", promoter_pledging_pct: "Promoter pledging", related_party_txn_pct: "Related-party txns",
  auditor_tenure_years: "Auditor tenure", market_share_pct: "Market share", industry_growth_pct: "Industry growth",
  durability_years: "Durability (years)", bear_base_bull: "Bear / Base / Bull", fair_value_range: "Fair value", top_risks: "Top risks",
  kill_criteria: "Kill criteria", bull_case_weaknesses: "Bull-case weaknesses", base_rate_note: "Base rate", bear_case: "Bear case",
  key_assumptions: "Key assumptions", what_would_change_the_verdict: "What would change the verdict", upgrade_triggers: "Upgrade triggers",
  downgrade_triggers: "Downgrade triggers",
};

/** A field's label: the table's, else underscores as blanks, words capitalised, a trailing " Pct" removed. */
export function fieldLabel(field: string): string {
  const known = LABELS[field];
  if (known) return known;
  const words = field
    .split("_")
    .filter((w) => w !== "")
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");
  return words.endsWith(" Pct") ? words.slice(0, -4) : words;
}

/** A number of a field: "_pct" fields at one decimal with "%", others at most two decimals. */
export function fieldNumber(field: string, value: number): string {
  return field.endsWith("_pct") ? `${indian(value, 1, 1)}%` : indian(value, 2);
}

export function forceStrength(value: number): string {
  const n = Math.round(value);
  if (value < 2) return `Weak (${n})`;
  if (value < 4) return `Moderate (${n})`;
  return `Strong (${n})`;
}

/** findings_json as an object, from an object or a JSON text of one; null otherwise. */
export function parseFindings(raw: unknown): Record<string, unknown> | null {
  let value = raw;
  if (typeof raw === "string") {
    try {
      value = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  return Object.keys(value).length === 0 ? null : (value as Record<string, unknown>);
}

/** The fields to show, in order: own order, the rest by name, news_read last. */
export function orderedFields(stage: string, findings: Record<string, unknown>): string[] {
  const own = (OWN_ORDER[stage] ?? []).filter((f) => Object.hasOwn(findings, f) && f !== "news_read");
  const rest = Object.keys(findings)
    .filter((f) => !own.includes(f) && !HIDDEN_ELSEWHERE.has(f))
    .sort();
  return [...own, ...rest, ...(Object.hasOwn(findings, "news_read") ? ["news_read"] : [])];
}

const TITLE_KEYS = ["name", "segment", "region", "risk", "event", "metric", "point", "flag", "driver", "claim", "headline", "form"];

/** The title of an object row: its first non-empty title member, else its first text value. */
export function rowTitle(row: Record<string, unknown>): string {
  for (const key of TITLE_KEYS) {
    const v = row[key];
    if (typeof v === "string" && v.trim() !== "") return v;
  }
  const first = Object.values(row).find((v) => typeof v === "string" && v.trim() !== "");
  return typeof first === "string" ? first : "";
}

export interface ObjectRow {
  title: string;
  details: [string, string][];
}

const plain = (v: unknown): string =>
  typeof v === "string" ? v : typeof v === "number" ? indian(v, 2) : typeof v === "boolean" ? (v ? "yes" : "no") : v == null ? "" : JSON.stringify(v);

export function objectRows(list: readonly unknown[]): ObjectRow[] {
  return list.map((item) => {
    if (!item || typeof item !== "object" || Array.isArray(item)) return { title: plain(item), details: [] };
    const row = item as Record<string, unknown>;
    const title = rowTitle(row);
    const details = Object.entries(row)
      .filter(([, v]) => v != null && plain(v) !== "" && plain(v) !== title)
      .map(([k, v]): [string, string] => [fieldLabel(k), typeof v === "number" ? fieldNumber(k, v) : plain(v)]);
    return { title, details };
  });
}

export interface NewsRow {
  nothing: boolean;
  headline: string;
  line: string;
  soWhat: string;
}

const NEWS_STATUS: Record<string, string> = {
  confirmed: "Confirmed by the company or a regulator",
  reported: "Reported by the press",
  unconfirmed: "Unconfirmed",
};
const NEWS_DIRECTION: Record<string, string> = {
  favourable: "read as favourable",
  unfavourable: "read as unfavourable",
  neutral: "no clear effect",
};

export function newsRows(list: readonly unknown[], dateOf: (v: unknown) => string): NewsRow[] {
  return list
    .filter((x): x is Record<string, unknown> => !!x && typeof x === "object")
    .map((row) => {
      if (row.status === "none_material") return { nothing: true, headline: "Nothing in the news moved this stage.", line: "", soWhat: "" };
      const parts = [
        dateOf(row.published_at),
        NEWS_STATUS[String(row.status)] ?? "",
        NEWS_DIRECTION[String(row.direction)] ?? "",
        row.affects && row.affects !== "none" ? `affects ${plain(row.affects)}` : "",
        row.reaction_read === "market_disagrees" ? "the market moved the other way" : "",
      ].filter((p) => p !== "");
      return {
        nothing: false,
        headline: [plain(row.source), plain(row.headline)].filter((p) => p !== "").join(" · "),
        line: parts.join(" · "),
        soWhat: plain(row.so_what),
      };
    });
}

export type FindingItem =
  | { kind: "news"; field: string; label: string; rows: NewsRow[] }
  | { kind: "news-adjustment"; field: string; label: string; lines: string[] }
  | { kind: "forces"; field: string; label: string; pairs: [string, string][] }
  | { kind: "fair-value"; field: string; label: string; pairs: [string, string][] }
  | { kind: "rows"; field: string; label: string; rows: ObjectRow[] }
  | { kind: "paragraph"; field: string; label: string; text: string }
  | { kind: "value"; field: string; label: string; text: string }
  | { kind: "bullets"; field: string; label: string; items: string[] };

const FORCES = ["rivalry", "new_entrants", "substitutes", "buyer_power", "supplier_power"];

function signedPct(v: number): string {
  const t = indian(v, 1, 1);
  return v > 0 ? `+${t}%` : `${t}%`;
}

export function findingItem(field: string, value: unknown, dateOf: (v: unknown) => string): FindingItem | null {
  const label = fieldLabel(field);
  if (value == null || value === "") return null;
  if (field === "news_read" && Array.isArray(value)) {
    return { kind: "news", field, label: "What the news did here", rows: newsRows(value, dateOf) };
  }
  if (field === "news_adjustment" && typeof value === "object" && !Array.isArray(value)) {
    const a = value as Record<string, unknown>;
    const lines =
      a.applied === "yes"
        ? ["News moved the numbers.", ...(typeof a.effect_pct === "number" ? [`Effect on the middle case: ${signedPct(a.effect_pct)}`] : [])]
        : ["News was considered, and the numbers were left alone."];
    for (const [key, name] of [["rests_on", "Rests on"], ["scenario", "Scenario"], ["confidence", "Confidence"]] as const) {
      if (a[key] != null && plain(a[key]) !== "") lines.push(`${name}: ${plain(a[key])}`);
    }
    return { kind: "news-adjustment", field, label: "News and the value estimate", lines };
  }
  if (field === "five_forces" && typeof value === "object" && !Array.isArray(value)) {
    const f = value as Record<string, unknown>;
    const pairs = FORCES.filter((k) => f[k] != null).map((k): [string, string] => {
      const v = f[k];
      return [fieldLabel(k), typeof v === "number" ? forceStrength(v) : plain(v)];
    });
    return { kind: "forces", field, label: "Five forces", pairs };
  }
  if (field === "fair_value_range" && typeof value === "object" && !Array.isArray(value)) {
    const r = value as Record<string, unknown>;
    if (typeof r.bear !== "number" || typeof r.base !== "number" || typeof r.bull !== "number") return null;
    return {
      kind: "fair-value",
      field,
      label: "Fair value (Stage 6)",
      pairs: [["Bear", indian(r.bear)], ["Base", indian(r.base)], ["Bull", indian(r.bull)]],
    };
  }
  if (Array.isArray(value)) {
    if (value.length === 0) return null;
    if (ROW_LISTS.has(field) || value.some((v) => v && typeof v === "object")) return { kind: "rows", field, label, rows: objectRows(value) };
    return { kind: "bullets", field, label, items: value.map(plain).filter((t) => t !== "") };
  }
  if (typeof value === "number") return { kind: "value", field, label, text: fieldNumber(field, value) };
  if (typeof value === "string") {
    return value.length > 140 ? { kind: "paragraph", field, label, text: value } : { kind: "value", field, label, text: value };
  }
  if (typeof value === "boolean") return { kind: "value", field, label, text: value ? "yes" : "no" };
  return { kind: "rows", field, label, rows: objectRows([value]) };
}

export type StageFindings =
  | { kind: "empty" }
  | { kind: "abstained"; gaps: string[] }
  | { kind: "items"; items: FindingItem[] };

export function stageFindings(stage: string, raw: unknown, dateOf: (v: unknown) => string): StageFindings {
  const findings = parseFindings(raw);
  if (!findings) return { kind: "empty" };
  if (findings.status === "insufficient_data") {
    const gaps = findings.gaps;
    const list = Array.isArray(gaps)
      ? gaps.map((g) => (g && typeof g === "object" ? rowTitle(g as Record<string, unknown>) || JSON.stringify(g) : plain(g)))
      : typeof gaps === "string" && gaps.trim()
        ? [gaps]
        : [];
    return { kind: "abstained", gaps: list };
  }
  const items = orderedFields(stage, findings)
    .map((f) => findingItem(f, findings[f], dateOf))
    .filter((i): i is FindingItem => i !== null);
  return items.length === 0 ? { kind: "empty" } : { kind: "items", items };
}
