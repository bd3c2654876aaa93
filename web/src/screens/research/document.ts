// The dossier document's reading of the core's answer: the verdict sheet's
// masthead, scorecard and notes, the audit receipt, what changed, and the
// rail's position and valuation cards. Display arithmetic only.
import type { HoldingRow, SubjectRead } from "./api/answers";
import { indian, istDate, signed } from "../../shared/kit/format";
import { isAuditValid } from "./model";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown): string => (typeof v === "string" ? v.trim() : "");
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export const DOT = "  ·  ";

/** The computed verdict, or null when there is none. */
export const computedOf = (read: SubjectRead | undefined): Obj | null => obj(read?.verdict?.computed);

const capitalised = (text: string) =>
  text
    .replaceAll("_", " ")
    .split(" ")
    .filter((w) => w !== "")
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");

// ---- the masthead ----

export interface Masthead {
  title: string;
  lite: boolean;
  filed: string;
  subject: string;
  identity: string;
}

export function masthead(read: SubjectRead): Masthead {
  const d = read.dossier;
  const computed = computedOf(read);
  const revision = num(d?.revision);
  const filedTs = num(computed?.created_ts) ?? num(d?.updated_ts);
  const parts: string[] = [];
  if (d?.exchange?.trim()) parts.push(d.exchange.trim().toUpperCase());
  if (d?.sector?.trim()) parts.push(`${d.sector.trim().toUpperCase()}${d.sector_source?.trim() ? ` (${d.sector_source.trim()})` : ""}`);
  const evidence = num(read.evidence_count) ?? 0;
  if (evidence > 0) parts.push(`${evidence} EVIDENCE ROWS`);
  const supplied = num(read.user_supplied_count) ?? num(d?.user_supplied_count) ?? 0;
  if (supplied > 0) parts.push(`${supplied} OPERATOR-SUPPLIED FIELD${supplied === 1 ? "" : "S"}`);
  return {
    title: revision !== null ? `DOSSIER · REVISION ${revision}` : "DOSSIER",
    lite: d?.mode === "lite",
    filed: filedTs !== null ? `FILED ${istDate(filedTs).toUpperCase()}` : "",
    subject: d?.subject ?? "",
    identity: parts.length > 0 ? parts.join(DOT) : "IDENTITY NOT RESOLVED",
  };
}

// ---- the assessment and scorecard ----

export function valuationVerdict(computed: Obj): string {
  const v = str(computed.valuation_verdict) || str(obj(computed.valuation)?.verdict) || str(computed.verdict);
  return v ? capitalised(v) : "Incomplete";
}

export function auditLine(read: SubjectRead): string {
  if (!isAuditValid(read)) return "not audited";
  const audit = read.audit ?? {};
  return str(audit.audit_status) || str(audit.status) || "not audited";
}

export interface Scorecard {
  conviction: string | null;
  quality: string | null;
  confidence: string | null;
  expectedReturn: string | null;
  gates: string | null;
  mos: string | null;
  valuation: string;
  moat: string | null;
  expectationsGap: string | null;
  expectationsFlagged: boolean;
  summary: string;
}

function convictionScore(computed: Obj): number | null {
  const c = computed.conviction;
  const o = obj(c);
  if (o) return num(o.total) ?? num(o.computed) ?? num(computed.conviction_score);
  return num(c) ?? num(computed.conviction_score);
}

export function scorecard(computed: Obj): Scorecard {
  const conviction = obj(computed.conviction) ?? {};
  const score = convictionScore(computed);
  const quality = num(computed.quality_score);
  const confidence = num(computed.confidence);
  const expected = num(computed.expected_return_pct);
  const passed = num(conviction.gates_passed) ?? num(computed.gates_passed);
  const total = num(conviction.gates_total) ?? num(computed.gates_total);
  const mosRequired = num(computed.required_mos_pct) ?? num(computed.mos_required_pct);
  const mosMet = typeof computed.mos_met === "boolean" ? computed.mos_met : null;
  const moat = str(computed.moat_rating) || null;
  const gap = num(computed.expectations_gap_pct);
  const valuation = valuationVerdict(computed);
  const summary = [
    score !== null ? `Conviction ${Math.round(score)} of 100` : "",
    quality !== null ? `Quality ${indian(quality, 1, 1)} of 10` : "",
    confidence !== null ? `Confidence ${Math.round(confidence * 100)} percent` : "",
    expected !== null ? `Expected return ${signed(expected, 1)} percent` : "",
    `Valuation ${valuation}`,
    moat ? `Moat ${moat}` : "",
  ]
    .filter((p) => p !== "")
    .join(", ");
  return {
    conviction: score !== null ? `${Math.round(score)}/100` : null,
    quality: quality !== null ? `${indian(quality, 1, 1)}/10` : null,
    confidence: confidence !== null ? `${Math.round(confidence * 100)}%` : null,
    expectedReturn: expected !== null ? `${signed(expected, 1)}%` : null,
    gates: passed !== null && total !== null ? `${passed}/${total}` : null,
    mos: mosRequired !== null ? `${Math.round(mosRequired)}%${mosMet === null ? "" : mosMet ? " met" : " missed"}` : null,
    valuation,
    moat,
    expectationsGap: gap !== null ? `${signed(gap, 1)}%` : null,
    expectationsFlagged: obj(computed.expectations)?.flagged === true,
    summary,
  };
}

export function verdictNotes(read: SubjectRead, computed: Obj): string[] {
  const notes: string[] = [];
  const cons = list(computed.cons);
  if (num(computed.confidence) === null && cons.length === 0) notes.push("Confidence has not been established.");
  const conviction = obj(computed.conviction) ?? {};
  const available = num(conviction.weight_available) ?? num(computed.weight_available);
  const unknown = num(conviction.weight_unknown) ?? num(computed.weight_unknown);
  if (available !== null && unknown !== null && unknown > 0) {
    notes.push(
      `Scored over ${indian(available, 1)} of 100 weight. ${indian(unknown, 1)} could not be scored and was removed from the denominator, not defaulted to zero.`,
    );
  }
  const newsBrief = obj(computed.news_brief);
  const breakdown = obj(computed.quality_breakdown);
  const financial = num(breakdown?.financial);
  const news = num(breakdown?.news);
  if (!str(newsBrief?.says) && financial !== null && news !== null) {
    const rows = num(breakdown?.news_rows) ?? 0;
    notes.push(
      `Quality basis ${indian(financial, 1, 1)} financials ${news < 0 ? "-" : "+"}${indian(Math.abs(news), 1, 1)} news · ${rows} rows. The financial half is reproducible from the filings; the news half is not.`,
    );
  }
  return notes;
}

export interface Claim {
  point: string;
  stage: string;
}

export const claims = (v: unknown): Claim[] =>
  list(v).map((c) => {
    const o = obj(c);
    return o ? { point: str(o.point) || str(o.claim), stage: str(o.stage) } : { point: str(c), stage: "" };
  });

export const hardFlags = (computed: Obj): { flag: string; detail: string }[] =>
  list(obj(computed.conviction)?.hard_flags).map((f) => {
    const o = obj(f) ?? {};
    return { flag: str(o.flag) || str(f), detail: str(o.detail) || "No detail was recorded." };
  });

export function scenarios(computed: Obj): [string, string][] {
  const bbb = obj(computed.bear_base_bull) ?? {};
  return (["bear", "base", "bull"] as const).map((k) => {
    const v = bbb[k];
    const o = obj(v);
    const text = o ? str(o.says) || str(o.summary) || str(o.thesis) || (num(o.value) !== null ? indian(num(o.value) as number) : "") : typeof v === "number" ? indian(v) : str(v);
    return [k.charAt(0).toUpperCase() + k.slice(1), text || "Not filed."];
  });
}

export function stagesLine(computed: Obj, read: SubjectRead): string {
  const done = num(computed.stages_completed) ?? (read.stages ?? []).filter((s) => s.status === "complete").length;
  const total = num(computed.stages_total) ?? 9;
  return `${done}/${total} STAGES`;
}

export const VERDICT_FOOT =
  "Computed from the filed stages below. Informational research and assessment — not advice, and not a personalised trade direction.";

// ---- the audit receipt ----

export type AuditTone = "supported" | "bounded" | "exception" | "neutral";

export function auditTone(status: string): AuditTone {
  if (status === "passed" || status === "clean") return "supported";
  if (status === "passed_with_notes") return "bounded";
  if (status === "failed") return "exception";
  return "neutral";
}

export interface AuditEntry {
  title: string;
  lines: string[];
  tone: AuditTone;
}

export interface AuditReceipt {
  complete: boolean;
  result: string;
  tone: AuditTone;
  provenance: string;
  explanation: string;
  entries: AuditEntry[];
  noException: boolean;
  incompleteReason: string | null;
  fingerprint: string;
  discarded: string | null;
}

export function auditReceipt(audit: Obj): AuditReceipt {
  const status = str(audit.audit_status) || str(audit.status);
  const complete = audit.ok !== false && audit.incomplete !== true && status !== "";
  const independent = audit.independent === true || audit.independent_model === true;
  const sha = str(audit.input_sha256);
  const when = num(audit.created_ts) ?? num(audit.audited_ts);
  const provenance = [
    str(audit.model) || "unknown model",
    !complete ? "incomplete attempt" : independent ? "independent model" : "fresh context",
    num(audit.revision) !== null ? `rev ${audit.revision}` : "",
    str(audit.prompt_version),
    sha ? `sha256 ${sha.slice(0, 12)}…` : "",
    when !== null ? istDate(when) : "",
    audit.cached === true ? "cached" : "",
  ]
    .filter((p) => p !== "")
    .join(DOT);
  const explanation = !complete
    ? "This attempt does not establish a completed cross-stage audit result."
    : independent
      ? "An independent model read the filed stages in a fresh context, with no tools, and checked for contradictions."
      : "The dossier was audited in a fresh context, with no tools. The audit is not recorded as an independent model.";
  const paths = (o: Obj) => [...list(o.paths).map(str), str(o.written_path), str(o.computed_path)].filter((p) => p !== "");
  let entries: AuditEntry[] = [];
  const analysis = list(audit.analysis);
  const findings = list(audit.findings);
  const analyses = list(audit.analyses);
  if (analysis.length > 0) {
    entries = analysis.map((a) => {
      const o = obj(a) ?? {};
      const severity = str(o.severity);
      return {
        title: str(o.category),
        lines: [severity ? `severity ${severity}` : "", str(o.note), ...paths(o)].filter((l) => l !== ""),
        tone: severity === "high" ? "exception" : severity === "medium" ? "bounded" : "neutral",
      };
    });
  } else if (findings.length > 0) {
    entries = findings.map((f) => {
      const o = obj(f) ?? {};
      const contradiction = o.kind === "contradiction" || o.type === "contradiction";
      const text = contradiction ? str(o.note) : [str(o.claim), str(o.verdict), str(o.detail)].filter((t) => t !== "").join(" — ");
      return { title: contradiction ? "contradiction" : str(o.verdict) || "finding", lines: [text, ...paths(o)].filter((l) => l !== ""), tone: contradiction ? "exception" : "neutral" };
    });
  } else if (analyses.length > 0) {
    entries = analyses.map((a) => {
      const o = obj(a) ?? {};
      return { title: str(o.model), lines: [str(o.text)].filter((l) => l !== ""), tone: "neutral" };
    });
  }
  const discardedCount = num(audit.discarded_count) ?? list(audit.discarded).length;
  return {
    complete,
    result: complete ? status.replaceAll("_", " ") : "did not complete",
    tone: complete ? auditTone(status) : "exception",
    provenance,
    explanation,
    entries,
    noException: complete && entries.length === 0,
    incompleteReason: complete ? null : str(audit.detail) || str(audit.error_code) || "No reason was returned.",
    fingerprint: sha,
    discarded:
      discardedCount > 0
        ? `${discardedCount} unusable finding${discardedCount === 1 ? "" : "s"} discarded — each named a field this dossier does not have, or a number it does not contain.`
        : null,
  };
}

// ---- what changed ----

const diffField = (field: string) => field.replaceAll("_pct", " %").replaceAll("_", " ");

export function diffValue(v: unknown): string {
  if (v == null) return "not set";
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : v.toFixed(2);
  return String(v);
}

interface Change {
  field: string;
  previous: unknown;
  current: unknown;
}

function changesOf(v: unknown): Change[] {
  if (Array.isArray(v)) {
    return v.map((c) => {
      const o = obj(c) ?? {};
      return { field: str(o.field) || str(o.name), previous: o.previous ?? o.from ?? null, current: o.current ?? o.to ?? null };
    });
  }
  const o = obj(v);
  if (!o) return [];
  return Object.entries(o).map(([field, c]) => {
    const co = obj(c);
    return co ? { field, previous: co.previous ?? co.from ?? null, current: co.current ?? co.to ?? null } : { field, previous: null, current: c };
  });
}

export function diffRow({ field, previous, current }: Change): string {
  const p = num(previous);
  const c = num(current);
  const delta = p !== null && c !== null ? ` (${c - p > 0 ? "+" : ""}${(c - p).toFixed(2)})` : "";
  return `${diffField(field)} ${diffValue(previous)} to ${diffValue(current)}${delta}`;
}

export interface DiffSection {
  title: string;
  rows: string[];
}

function diffLines(diff: Obj): string[] {
  const rows = [...changesOf(diff.verdict_diff), ...changesOf(diff.metric_diff)].map(diffRow);
  const kill = obj(diff.kill_criteria) ?? {};
  for (const t of list(kill.added)) rows.push(`Added as something that would prove the thesis wrong: ${str(t)}`);
  for (const t of list(kill.removed)) rows.push(`Removed as something that would prove the thesis wrong: ${str(t)}`);
  return rows.length > 0 ? rows : ["Nothing in the verdict changed."];
}

export function whatChanged(read: SubjectRead): DiffSection[] {
  const sections: DiffSection[] = [];
  const refresh = obj(read.refresh_diff);
  if (refresh) sections.push({ title: "Since the last refresh of this revision", rows: diffLines(refresh) });
  const revision = obj(read.revision_diff);
  if (revision) sections.push({ title: `Since revision ${num(revision.previous_revision) ?? 1}`, rows: diffLines(revision) });
  return sections;
}

// ---- since this research was filed ----

/** The events, the aged stages and the refresh suggestion, one line each. */
export function sinceFiledLines(since: unknown, stageName: (key: string) => string = (k) => k): string[] {
  const s = obj(since);
  if (!s) return [];
  const lines: string[] = [];
  for (const e of list(s.events)) {
    const o = obj(e) ?? {};
    const head = o.kind === "macro" ? str(o.headline) : [str(o.source), str(o.headline)].filter((t) => t !== "").join(" · ");
    const label = str(o.event) && o.event !== "other" ? str(o.event).replaceAll("_", " ") : "";
    const matches = list(o.matches).map((m) => `Matched: ${str(obj(m)?.label) || str(m)}`);
    lines.push([head, label, str(o.says), ...matches].filter((t) => t !== "").join(" — "));
  }
  const aged = list(s.aged_stages).map((k) => stageName(str(k)));
  if (aged.length > 0) lines.push(`Parts of this research that predate these events: ${aged.join(", ")}.`);
  const refresh = obj(s.refresh);
  if (refresh && str(refresh.says)) {
    lines.push(refresh.full_revision_recommended === true ? `${str(refresh.says)} Restart, in the header, opens a new revision.` : str(refresh.says));
  }
  return lines;
}

// ---- the position card ----

/** The holding of the dossier's subject, or null (also when two exchanges hold it and the dossier names none). */
export function positionHolding(holdings: readonly HoldingRow[] | null | undefined, subject: string, exchange: string | null | undefined): HoldingRow | null {
  const symbol = subject.trim().toUpperCase();
  const mine = (holdings ?? []).filter((h) => h.symbol.trim().toUpperCase() === symbol);
  const wanted = exchange?.trim().toUpperCase();
  if (wanted) return mine.find((h) => (h.exchange ?? "").trim().toUpperCase() === wanted) ?? null;
  const exchanges = new Set(mine.map((h) => (h.exchange ?? "").trim().toUpperCase()));
  return exchanges.size === 1 ? (mine[0] ?? null) : null;
}

export function priceSourceWords(source: string | null | undefined): string {
  switch (source) {
    case "live":
      return "live price";
    case "spot":
    case "quote":
      return "quote";
    case "close":
      return "daily close — not a live price";
    case "stored":
      return "last broker sync — nothing newer available";
    default:
      return "price source unknown";
  }
}

const clampPct = (v: number) => Math.round(Math.min(100, Math.max(0, v)));

/** "The price is …." over the 52-week extremes; null when no part can be computed. */
export function yearRangeSentence(price: number | null, high: number | null, low: number | null, entry: number | null): string | null {
  if (price === null || price <= 0) return null;
  const parts: string[] = [];
  if (high !== null && high > 0) {
    const a = ((price - high) / high) * 100;
    parts.push(`${indian(Math.abs(a), 1, 1)}% ${a > 0 ? "above" : "below"} the 52-week high`);
  }
  if (low !== null && low > 0) parts.push(`${indian(((price - low) / low) * 100, 1, 1)}% above the low`);
  if (high !== null && low !== null && high > low) {
    parts.push(`sitting at ${clampPct(((price - low) / (high - low)) * 100)}% of the year's range`);
    if (entry !== null && entry > 0) parts.push(`your entry at ${clampPct(((entry - low) / (high - low)) * 100)}%`);
  }
  return parts.length > 0 ? `The price is ${parts.join(", ")}.` : null;
}

export function fairValuePlacement(value: number, range: { bear: number; base: number; bull: number }): string {
  if (value < range.bear) return "below the bear case";
  if (value > range.bull) return "above the bull case";
  if (value < range.base) return "between bear and base";
  return "between base and bull";
}

/** The valuation stage's fair-value range when bear, base and bull are all numbers. */
export function fairValueRange(read: SubjectRead, parse: (raw: unknown) => Obj | null): { bear: number; base: number; bull: number } | null {
  const row = (read.stages ?? []).find((s) => (s.key ?? s.stage_key) === "valuation");
  const r = obj(parse(row?.findings_json)?.fair_value_range);
  const bear = num(r?.bear);
  const base = num(r?.base);
  const bull = num(r?.bull);
  return bear !== null && base !== null && bull !== null ? { bear, base, bull } : null;
}

export function extremesBasis(basis: string | null | undefined, bars: number | null | undefined): string {
  const lead = basis === "ohlc" ? "Extremes from intraday highs and lows" : "Extremes from closing prices only — the true intraday high is higher";
  return bars ? `${lead} over ${bars} days of bars` : lead;
}

// ---- the core valuation card ----

export const VALUATION_TEXTS = {
  loading: "Fetching valuation blocks",
  offline: "The engine is unavailable. Reconnect, then retry the valuation read.",
  failed: (reason: string) => `Could not load valuation blocks. ${reason}`,
  refused: "The core could not return valuation blocks. Retry the read.",
  notLoaded: "Valuation blocks have not loaded.",
  none: "The core returned no valuation blocks for this subject.",
  foot: "Arithmetic over stored statements and the inputs the core could resolve. Informational assessment, not investment advice.",
} as const;

export interface ValuationBlock {
  name: string;
  value: string;
  needs: string | null;
}

export function valuationBlocks(blocks: readonly Obj[]): ValuationBlock[] {
  return [...blocks]
    .sort((a, b) => str(a.name).localeCompare(str(b.name)))
    .map((b) => {
      const zone = obj(b.zone);
      const low = num(zone?.low);
      const mid = num(zone?.mid) ?? num(zone?.middle);
      const high = num(zone?.high);
      const value = num(b.value);
      const shown =
        low !== null && mid !== null && high !== null
          ? [low, mid, high].map((v) => indian(v)).join(" – ")
          : value !== null
            ? indian(value)
            : str(b.reason) || "abstained";
      const missing = list(b.missing).map(str).filter((m) => m !== "");
      return { name: str(b.name).replaceAll("_", " "), value: shown, needs: missing.length > 0 ? `needs: ${missing.join(", ")}` : null };
    });
}
