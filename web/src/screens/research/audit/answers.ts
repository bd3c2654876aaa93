// The system audit's answers, declared once and checked by the bridge; the
// test kit's fixtures are parsed with the same table.
import { z } from "zod";
import { maybeText, maybeNumber, maybeBool } from "../../../shared/schemas";

export const BandStats = z.object({
  n: maybeNumber,
  mean_return_pct: maybeNumber,
  median_return_pct: maybeNumber,
  hit_rate_pct: maybeNumber,
});
export type BandStatsRecord = z.infer<typeof BandStats>;

export const CalibrationAnswer = z.object({
  ok: maybeBool,
  detail: maybeText,
  error_code: maybeText,
  status: maybeText,
  buckets: maybeNumber,
  min_sample: z.union([z.number(), z.string()]).nullable().optional(),
  sample: maybeNumber,
  verdicts_seen: maybeNumber,
  by_band: z.record(z.string(), BandStats).nullable().optional(),
  by_margin_of_safety: z.object({ met: BandStats.nullable().optional(), not_met: BandStats.nullable().optional() }).nullable().optional(),
  top_band_separation_pct: maybeNumber,
  separation_note: maybeText,
  benchmark_note: maybeText,
  screen_health: z
    .object({ n: maybeNumber, kills: maybeNumber, kill_rate_pct: maybeNumber, finding: maybeText })
    .nullable()
    .optional(),
});
export type CalibrationRead = z.infer<typeof CalibrationAnswer>;

export const ChecklistItem = z.object({
  n: z.union([z.number(), z.string()]),
  question: z.string(),
  answered: maybeBool,
  not_applicable: maybeBool,
  unanswered_phase: maybeText,
});

export const ChecklistAnswer = z.object({
  ok: maybeBool,
  detail: maybeText,
  error_code: maybeText,
  subject: maybeText,
  answered: maybeNumber,
  total: maybeNumber,
  applicable_total: maybeNumber,
  items: z.array(ChecklistItem).nullable().optional(),
  note: maybeText,
});
export type ChecklistRead = z.infer<typeof ChecklistAnswer>;

export const AUDIT_ANSWERS = {
  "research.calibration": CalibrationAnswer,
  "research.checklist": ChecklistAnswer,
} as const;
