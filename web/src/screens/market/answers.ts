// The shapes of the core's market-move answers, for the report screen (a lazy
// chunk). The watcher in the initial chunk reads the state by hand with the
// readers of ./read instead, so these schemas never weigh on the first load.
// Every field is optional and nullable, so an older or newer core still
// reads; unknown members pass through.
import { z } from "zod";
import { maybeText as text, maybeNumber as num, maybeBool as flag, maybeTexts as texts } from "../../shared/schemas";

const part = <S extends z.ZodRawShape>(shape: S) => z.looseObject(shape).nullable().optional();

const Harvest = part({ source: text, done: num, total: num });

export const ActiveRun = z.looseObject({
  id: z.union([z.string(), z.number()]),
  trigger: text,
  status: text,
  stage: text,
  stages: texts,
  started_ts: num,
  receipts: num,
  harvest: Harvest,
});

export const MarketState = z.looseObject({
  ok: flag,
  now_ts: num,
  clock: part({
    phase: text,
    session_date: text,
    context: text,
    unlocks_at: num,
    locks_at: num,
    next_session: part({ date: text, opens_ts: num, kind: text }),
    calendar: part({ version: text, valid_through: text, stale: flag }),
  }),
  report: part({ session_date: text, run_id: text, status: text, as_of: num, headline: text, stale_reason: text }),
  active_run: ActiveRun.nullable().optional(),
  due: part({ trigger: text, at: num }),
  limits: part({ runs_used: num, runs_cap: num, cooldown_until: num }),
  requirements: part({ llm: text, kite: text, news: text }),
});
export type MarketState = z.infer<typeof MarketState>;

const Move = part({ close: num, change_pts: num, change_pct: num, display: text });

export const Reason = z.looseObject({
  rank: num,
  id: z.union([z.string(), z.number()]).nullable().optional(),
  title: text,
  plain: text,
  direction: text,
  channel: text,
  sectors: texts,
  strength: z.union([z.string(), z.number()]).nullable().optional(),
  receipts: texts,
  market_impact: part({ direction: text }),
  people_impact: part({ direction: text }),
  stocks: z.array(z.looseObject({ symbol: z.string(), change_pct: num })).nullable().optional(),
});

export const Report = z.looseObject({
  schema: text,
  session_date: text,
  session_kind: text,
  as_of: num,
  context: text,
  status: text,
  headline: text,
  day: part({
    kind: text,
    nifty: Move,
    peers: z.unknown().optional(),
    breadth: part({ universe: num, advances: num, declines: num, display: text }),
    vix: Move,
    concentration_top5_pct: num,
    split: z.unknown().optional(),
  }),
  ledger: z.array(z.looseObject({ id: z.union([z.string(), z.number()]).nullable().optional(), pts: num, display: text })).nullable().optional(),
  reasons: z.array(Reason).nullable().optional(),
  unexplained: part({ pts: num, pct: num, note: text }),
  narrative: part({ headline: text, why: text, expects: text, not_believed: text, fears: text, after_the_bell: text }),
  receipts: z.record(z.string(), z.looseObject({ title: text, url: text, source: text, as_of: num })).nullable().optional(),
  data: z.record(z.string(), z.looseObject({ value: z.unknown().optional(), display: text, source: text, as_of: num })).nullable().optional(),
  coverage: part({
    families: z.record(z.string(), z.string()).nullable().optional(),
    gaps: z.array(z.looseObject({ family: text, line: text, expected_after_ts: num })).nullable().optional(),
  }),
  verification: part({
    checked: num,
    dropped: z.record(z.string(), z.number()).nullable().optional(),
    verifier: part({ model: text, independent: flag }),
  }),
  run: part({ id: text, seq: num, trigger: text, previous_run_id: text, changes: texts }),
  research_only: flag,
});
export type Report = z.infer<typeof Report>;

const Refusal = { ok: flag, error: text, error_code: text };

export const ReportAnswer = z.union([
  // A bare report names its schema; the wrapped answer never does.
  Report.extend({ schema: z.string() }),
  z.looseObject({ ...Refusal, report: Report.nullable().optional(), previous: Report.nullable().optional() }),
]);

export const ProgressEvent = z.looseObject({
  seq: num,
  stage: text,
  phase: text,
  message: text,
  ts: num,
  receipts: num,
  harvest: Harvest,
});

export const ProgressAnswer = z.looseObject({ ...Refusal, status: text, events: z.array(ProgressEvent).nullable().optional() });
export const RunAnswer = z.looseObject({ ...Refusal, run_id: text, status: text });
export const CancelAnswer = z.looseObject({ ...Refusal, cancelled: flag });

/** The market-move answers by operation, for the fixtures' check. */
export const MARKET_ANSWERS = {
  "marketMove.state": MarketState,
  "marketMove.report": ReportAnswer,
  "marketMove.progress": ProgressAnswer,
  "marketMove.run": RunAnswer,
  "marketMove.cancel": CancelAnswer,
} as const;
