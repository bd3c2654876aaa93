// The answers of the evidence forms and the position calculators, each
// declared once and checked by the bridge; the test kit's fixtures are parsed
// with the same table. Members a form does not read may be absent.
import { z } from "zod";
import { text, maybeText, maybeNumber, maybeBool, maybeTexts as texts, id, refusal } from "../../../shared/schemas";


/** research.inputSubmit: a saved, skipped or refused answer. */
export const InputSubmitAnswer = z.object({
  ...refusal,
  input_id: id.nullable().optional(),
  accepted: maybeBool,
  status: maybeText,
  fetch_id: id.nullable().optional(),
  kind: maybeText,
  stale: maybeBool,
  age_hours: maybeNumber,
  provenance_note: maybeText,
  note: maybeText,
});
export type InputSubmitRead = z.infer<typeof InputSubmitAnswer>;

/** fundamentals.statements: a preview (dry run) or a write. Periods and conflicts are shown as the core words them. */
export const StatementsAnswer = z.object({
  ...refusal,
  dry_run: maybeBool,
  errors: texts,
  periods: z.array(z.unknown()).nullable().optional(),
  statements: texts,
  unmapped_headers: texts,
  unmapped: texts,
  warnings: texts,
  conflicts: z.array(z.unknown()).nullable().optional(),
  written: maybeNumber,
  skipped_conflicts: maybeNumber,
  screens: z
    .object({ computing: texts, still_missing: z.record(text, z.array(text)).nullable().optional() })
    .nullable()
    .optional(),
});
export type StatementsRead = z.infer<typeof StatementsAnswer>;

/** research.macroSheet. */
export const MacroAnswer = z.object({
  ...refusal,
  drivers: z.unknown().optional(),
  set: z.record(text, z.number()).nullable().optional(),
  failed: z.record(text, text).nullable().optional(),
  satisfies_required_source_for: texts,
  still_unset: z.record(text, z.array(text)).nullable().optional(),
  note: maybeText,
});
export type MacroRead = z.infer<typeof MacroAnswer>;

/** planning.catalog. */
export const CatalogAnswer = z.object({ ...refusal, ops: texts, note: maybeText, lite_position_cap_pct: maybeNumber });
export type CatalogRead = z.infer<typeof CatalogAnswer>;

/** planning.compute: the fixed members plus the calculator's own result fields. */
export const ComputeAnswer = z.intersection(
  z.object({ ...refusal, op: maybeText, note: maybeText }),
  z.record(text, z.unknown()),
);
export type ComputeRead = z.infer<typeof ComputeAnswer>;

export const EVIDENCE_ANSWERS = {
  "research.inputSubmit": InputSubmitAnswer,
  "fundamentals.statements": StatementsAnswer,
  "research.macroSheet": MacroAnswer,
  "planning.catalog": CatalogAnswer,
  "planning.compute": ComputeAnswer,
} as const;
