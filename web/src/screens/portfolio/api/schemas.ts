// Shapes of the core's portfolio answers. Fields the core may leave out are
// optional or nullable; unknown members pass through so a newer core's extra
// fields do not make an answer unreadable.
import { z } from "zod";
import { maybeNumber as num, maybeText as text } from "../../../shared/schemas";
import { MANUAL_REVIEW_ANSWERS } from "../../../shared/manualReview/api";


export const holdingSchema = z.looseObject({
  id: z.union([z.string(), z.number()]).nullable().optional(),
  symbol: z.string(),
  name: text,
  exchange: text,
  venue: text,
  currency: text,
  qty: num,
  avg_cost: num,
  cost: num,
  has_cost_basis: z.boolean().nullable().optional(),
  price: num,
  price_currency: text,
  price_as_of: num,
  market_value: num,
  gain: num,
  gain_pct: num,
  day_change_pct: num,
  price_source: text,
  price_error: text,
  source: text,
  allocation_pct: num,
  sector: text,
  asset_class: text,
  kind: text,
  sparkline: z.array(z.number()).nullable().optional(),
  spark_span: text,
  chart_available: z.boolean().nullable().optional(),
  chart_provider: text,
  chart_ticker: text,
  chart_currency: text,
  chart_reason: text,
});
export type Holding = z.infer<typeof holdingSchema>;

export const indexSchema = z.looseObject({
  spec: text,
  id: text,
  label: text,
  currency: text,
  price: num,
  value: num,
  prev_close: num,
  day_change_pct: num,
  change_pct: num,
  as_of: num,
  ts: num,
  open: z.boolean().nullable().optional(),
  sparkline: z.array(z.number()).nullable().optional(),
  spark_span: text,
});
export type IndexQuote = z.infer<typeof indexSchema>;

export const overviewSchema = z.looseObject({
  as_of: num,
  count: num,
  holdings: z.array(holdingSchema).nullable().optional(),
  errors: z.array(z.looseObject({ symbol: text, error: text })).nullable().optional(),
  indices: z.array(indexSchema).nullable().optional(),
});
export type Overview = z.infer<typeof overviewSchema>;

export const transactionSchema = z.looseObject({
  id: z.union([z.string(), z.number()]),
  external_id: text,
  symbol: text,
  exchange: text,
  side: text,
  qty: num,
  price: num,
  fee: num,
  currency: text,
  executed_ts: num,
  ts: num,
  source: text,
  venue: text,
});
export type Transaction = z.infer<typeof transactionSchema>;

export const activitySchema = z.looseObject({
  transactions: z.array(transactionSchema).nullable().optional(),
});

export const chartPointSchema = z.looseObject({ ts: num, t: num, time: num, close: num, c: num, value: num });
export const chartSchema = z.looseObject({
  ok: z.boolean().nullable().optional(),
  error: text,
  detail: text,
  currency: text,
  interval: text,
  normalized: z.boolean().nullable().optional(),
  points: z.array(chartPointSchema).nullable().optional(),
  normalized_points: z.array(chartPointSchema).nullable().optional(),
  benchmark: z.looseObject({ label: text, symbol: text, ticker: text, points: z.array(chartPointSchema).nullable().optional() }).nullable().optional(),
  prev_close: num,
});
export type ChartAnswer = z.infer<typeof chartSchema>;

/** portfolio.state, as far as Activity Sync reads it: the venues of the book. */
export const bookStateSchema = z.looseObject({
  holdings: z.array(z.looseObject({ venue: text, source: text })).nullable().optional(),
});

/** portfolio.syncActivity: ok, and the warnings of that venue's sync. */
export const syncActivitySchema = z.looseObject({
  ok: z.boolean().nullable().optional(),
  warnings: z.array(z.string()).nullable().optional(),
  warning: text,
  detail: text,
  error: text,
});

/** The answers the portfolio tab checks, by operation. */
export const PORTFOLIO_ANSWERS = {
  "portfolio.overview": overviewSchema,
  "portfolio.activity": activitySchema,
  ...MANUAL_REVIEW_ANSWERS,
  "market.chart": chartSchema,
  "portfolio.state": bookStateSchema,
  "portfolio.syncActivity": syncActivitySchema,
} as const;
