// The answers the research desk reads, each declared once as a schema and
// checked by the bridge; the test kit's fixtures are parsed with the same
// table. Members the desk does not read may be absent; core text is kept as
// text and findings as arbitrary JSON.
import { z } from "zod";
import { text, maybeText, maybeNumber, maybeBool, id, maybeNumber as ts /* Unix seconds or milliseconds */, refusal } from "../../../shared/schemas";

export const Freshness = z.object({
  state: maybeText,
  says: maybeText,
  last_checked_ts: ts,
  price_change_since_filed_pct: maybeNumber,
  index_change_since_filed_pct: maybeNumber,
  next_results: z.object({ says: maybeText }).nullable().optional(),
});

export const Dossier = z.object({
  id: id.nullable().optional(),
  subject: text,
  exchange: maybeText,
  status: maybeText,
  stage: maybeText,
  stage_cursor: maybeText,
  revision: maybeNumber,
  frozen: maybeBool,
  frozen_json: z.unknown().optional(),
  mode: maybeText,
  verdict_summary: maybeText,
  audit_status: maybeText,
  user_supplied_marker: z.unknown().optional(),
  user_supplied_count: maybeNumber,
  sector: maybeText,
  sector_source: maybeText,
  freshness: Freshness.nullable().optional(),
  created_ts: ts,
  updated_ts: ts,
});
export type DossierRecord = z.infer<typeof Dossier>;

export const StageRow = z.object({
  key: maybeText,
  stage_key: maybeText,
  title: maybeText,
  status: maybeText,
  findings_json: z.unknown().optional(),
  coverage: maybeNumber,
  coverage_filled: maybeNumber,
  coverage_required: maybeNumber,
  confidence: maybeNumber,
  completed_ts: ts,
});
export type StageRecord = z.infer<typeof StageRow>;

export const Brief = z.object({
  edge_sentence: maybeText,
  research_question: maybeText,
  question: maybeText,
  falsifiers: z.array(text).nullable().optional(),
  approved: maybeBool,
  complete: maybeBool,
  overridden: maybeBool,
  override_reason: maybeText,
});
export type BriefRecord = z.infer<typeof Brief>;

export const PendingInput = z.object({
  input_id: id.nullable().optional(),
  id: id.nullable().optional(),
  subject: maybeText,
  stage_key: maybeText,
  kind: maybeText,
  accepts: z.array(text).nullable().optional(),
  field: maybeText,
  prompt: maybeText,
  source_label: maybeText,
  as_of: z.unknown().optional(),
  status: maybeText,
  created_at: z.unknown().optional(),
});

export const Prescreen = z.object({
  verdict: maybeText,
  overridden: maybeBool,
  kill_reasons: z.array(text).nullable().optional(),
  checks: z.array(z.object({ name: maybeText, verdict: maybeText, reason: maybeText })).nullable().optional(),
  note: maybeText,
});

export const FrozenInfo = z.object({
  banner: maybeText,
  event: z.unknown().optional(),
  items: z
    .array(z.object({ source: maybeText, title: maybeText, url: maybeText, published_at: z.unknown().optional(), tier: z.unknown().optional() }))
    .nullable()
    .optional(),
});

/** research.state with a subject. */
export const SubjectAnswer = z.object({
  ...refusal,
  dossier: Dossier.nullable().optional(),
  stages: z.array(StageRow).nullable().optional(),
  verdict: z.object({ computed: z.record(z.string(), z.unknown()).nullable().optional() }).nullable().optional(),
  prescreen: Prescreen.nullable().optional(),
  brief: Brief.nullable().optional(),
  pending_inputs: z.array(PendingInput).nullable().optional(),
  audit: z.record(z.string(), z.unknown()).nullable().optional(),
  audit_input_sha256: maybeText,
  frozen: z.union([FrozenInfo, z.boolean()]).nullable().optional(),
  since_filed: z.record(z.string(), z.unknown()).nullable().optional(),
  freshness: Freshness.nullable().optional(),
  revision_diff: z.record(z.string(), z.unknown()).nullable().optional(),
  refresh_diff: z.record(z.string(), z.unknown()).nullable().optional(),
  evidence_count: maybeNumber,
  user_supplied_count: maybeNumber,
  sources_used: z.array(z.object({ id: text, name: maybeText })).nullable().optional(),
  // The dossier's agent runs: voice opens a research result by its job id.
  agent_runs: z.array(z.object({ job_id: z.union([z.string(), z.number()]).nullable().optional() })).nullable().optional(),
});
export type SubjectRead = z.infer<typeof SubjectAnswer>;

/** research.state with no subject: the dossier list. */
export const ListAnswer = z.object({ ...refusal, dossiers: z.array(Dossier) });

/** research.state with detail "cursor": only the members the run compares. */
export const CursorAnswer = z.object({
  ...refusal,
  dossier: z
    .object({ id: id.nullable().optional(), revision: maybeNumber, stage_cursor: maybeText, status: maybeText, updated_ts: ts })
    .nullable()
    .optional(),
});

export const InputsAnswer = z.object({ ...refusal, inputs: z.array(PendingInput).nullable().optional() });

// The core documents no container for these answers; the shape here is the
// contract the desk reads, to be checked against the real core.
/** providers.capability: {warnings: [text]}. */
export const CapabilityAnswer = z.object({ ...refusal, warnings: z.array(text).nullable().optional() });
/** market.search: {results: [{symbol, name, exchange, yahoo_symbol}]}. */
export const SearchAnswer = z.object({
  ...refusal,
  results: z
    .array(z.object({ symbol: text, name: maybeText, exchange: maybeText, yahoo_symbol: maybeText }))
    .nullable()
    .optional(),
});

export const OpenAnswer = z.object({
  ...refusal,
  subject: maybeText,
  dossier: z.object({ subject: maybeText, exchange: maybeText }).nullable().optional(),
  created: maybeBool,
  subject_warning: maybeText,
  prescreen_warning: maybeText,
});

export const AdvanceAnswer = z.object({
  ...refusal,
  next_action: maybeText,
  next_stage: maybeText,
  stage: z.unknown().optional(),
});

/** Restart, stage re-run, audit and brief: ok and the refusal's text. */
export const ActionAnswer = z.object({ ...refusal });

// research.refresh: {ok, stages: [the stage keys reopened]}.
export const RefreshAnswer = z.object({ ...refusal, stages: z.array(text).nullable().optional() });

// research.tripwireCheck: {ok, checked, frozen, new_items, reason}.
export const TripwireAnswer = z.object({ ...refusal, checked: maybeBool, frozen: maybeBool, new_items: maybeNumber, reason: maybeText });

/** research.briefSuggest: {candidates: [{text, failing}]}. */
export const BriefSuggestAnswer = z.object({
  ...refusal,
  candidates: z.array(z.object({ text: text, failing: maybeBool })).nullable().optional(),
});

export const Holding = z.object({
  id: id.nullable().optional(),
  symbol: text,
  name: maybeText,
  exchange: maybeText,
  venue: maybeText,
  asset_class: maybeText,
  qty: maybeNumber,
  avg_cost: maybeNumber,
  price: maybeNumber,
  gain_pct: maybeNumber,
  price_source: maybeText,
});
export type HoldingRow = z.infer<typeof Holding>;

/** portfolio.overview, only what the research desk reads of it. */
export const OverviewAnswer = z.object({ holdings: z.array(Holding).nullable().optional() });

// research.valuation: {ok, blocks: [{name, zone {low, mid, high}, value, reason, missing}]}.
export const ValuationAnswer = z.object({
  ...refusal,
  blocks: z
    .array(
      z.object({
        name: text,
        zone: z.object({ low: maybeNumber, mid: maybeNumber, high: maybeNumber }).nullable().optional(),
        value: maybeNumber,
        reason: maybeText,
        missing: z.array(text).nullable().optional(),
      }),
    )
    .nullable()
    .optional(),
});

// market.levels: {ok, high_52w, low_52w, recent_high, recent_days, basis, bars}.
export const LevelsAnswer = z.object({
  ...refusal,
  high_52w: maybeNumber,
  low_52w: maybeNumber,
  recent_high: maybeNumber,
  recent_days: maybeNumber,
  basis: maybeText,
  bars: maybeNumber,
});

// research.report: {ok, path, file_name, size_bytes, pages, delivered, channel, delivery_error}.
export const ReportAnswer = z.object({
  ...refusal,
  path: maybeText,
  file_name: maybeText,
  size_bytes: maybeNumber,
  pages: maybeNumber,
  delivered: maybeBool,
  channel: maybeText,
  delivery_error: maybeText,
});

export const RESEARCH_ANSWERS = {
  "research.state": z.union([SubjectAnswer, ListAnswer, CursorAnswer]),
  "research.inputs": InputsAnswer,
  "providers.capability": CapabilityAnswer,
  "market.search": SearchAnswer,
  "research.open": OpenAnswer,
  "research.advance": AdvanceAnswer,
  "research.briefSet": ActionAnswer,
  "research.restart": ActionAnswer,
  "research.redoStage": ActionAnswer,
  "research.audit": ActionAnswer,
  "research.refresh": RefreshAnswer,
  "research.tripwireCheck": TripwireAnswer,
  "research.briefSuggest": BriefSuggestAnswer,
  "portfolio.overview": OverviewAnswer,
  "research.valuation": ValuationAnswer,
  "market.levels": LevelsAnswer,
  "research.report": ReportAnswer,
} as const;

/** A refusal's text: its detail, else its error code, else the fallback. */
export function refusalText(answer: { detail?: string | null; error_code?: string | null }, fallback: string): string {
  return answer.detail?.trim() || answer.error_code?.trim() || fallback;
}
