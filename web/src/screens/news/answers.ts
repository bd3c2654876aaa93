// The shapes of the core's news answers. Every field the screen does not
// need to trust is optional and nullable, so an older or newer core still
// reads; unknown members pass through.
import { z } from "zod";
import { maybeText as text, maybeNumber as num } from "../../shared/schemas";


export const Story = z.looseObject({
  title: text,
  url: text,
  source: text,
  provider: text,
  published_at: z.union([z.number(), z.string()]).nullable().optional(),
  freshness: text,
  tickers: z.array(z.string()).nullable().optional(),
  summary: text,
  image_url: text,
  matched_keywords: z.array(z.string()).nullable().optional(),
  trust_tier: num,
  source_count: num,
});
export type Story = z.infer<typeof Story>;

const Term = z.looseObject({ term: z.string(), count: num });
export type Term = z.infer<typeof Term>;

export const FailedProvider = z.union([z.string(), z.looseObject({ provider: text, error: text })]);

export const GatherAnswer = z.looseObject({
  ok: z.boolean().nullable().optional(),
  as_of: num,
  market: text,
  items: z.array(Story).nullable().optional(),
  digest: z
    .looseObject({
      bullets: z.array(z.string()).nullable().optional(),
      by_freshness: z.record(z.string(), z.number()).nullable().optional(),
      top_sources: z.array(z.unknown()).nullable().optional(),
    })
    .nullable()
    .optional(),
  signals: z
    .looseObject({
      catalysts: z.array(Term).nullable().optional(),
      risks: z.array(Term).nullable().optional(),
      conflicts: z.array(Term).nullable().optional(),
    })
    .nullable()
    .optional(),
  warnings: z.array(z.unknown()).nullable().optional(),
  providers_used: z.array(z.unknown()).nullable().optional(),
  providers_failed: z.array(FailedProvider).nullable().optional(),
  coverage: num,
  freshness: text,
  lookback_hours: num,
  error: text,
});
export type GatherAnswer = z.infer<typeof GatherAnswer>;

export const Feed = z.looseObject({
  name: text,
  url: z.string(),
  category: text,
  region: text,
  trust_tier: num,
  enabled_default: z.boolean().nullable().optional(),
  enabled: z.boolean().nullable().optional(),
  health: text,
  last_status: z.union([z.string(), z.number()]).nullable().optional(),
  last_ok_at: num,
  last_error: text,
});
export type Feed = z.infer<typeof Feed>;

export const NewsState = z.looseObject({
  providers: z.array(z.looseObject({ provider: z.string() })).nullable().optional(),
  feeds: z.array(Feed).nullable().optional(),
  last_gather: z.unknown().optional(),
  lookback_default_hours: num,
  max_items_default: num,
});
export type NewsState = z.infer<typeof NewsState>;


export const FeedSetAnswer = z.looseObject({ ok: z.boolean().nullable().optional(), url: text, enabled: z.boolean().nullable().optional(), error: text });

/** The news answers by operation, for the fixtures' check. */
export const NEWS_ANSWERS = {
  "news.gather": GatherAnswer,
  "news.state": NewsState,
  "news.feedSet": FeedSetAnswer,
} as const;
