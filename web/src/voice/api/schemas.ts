// The shapes of the core's voice answers. An answer that does not parse is
// reported as unverifiable and applies nothing.
import { z } from "zod";
import { text } from "../../shared/schemas";

const optionalText = z.string().nullish().transform((v) => v ?? "");

export const clientActionSchema = z.object({
  action_id: text,
  call_id: z.string().min(1),
  context_revision: optionalText,
  arguments: z.record(z.string(), z.unknown()).nullish().transform((v) => {
    // Non-text values are kept as a marker the validation refuses.
    const out: Record<string, string> = {};
    for (const [k, value] of Object.entries(v ?? {})) out[k] = typeof value === "string" ? value : "\u0000";
    return out;
  }),
  risk_class: optionalText,
  requires_confirmation: z.boolean().nullish().transform((v) => v ?? false),
  reason: optionalText,
});

export const dataPointSchema = z.object({
  field: optionalText,
  value: z.union([z.number(), z.string(), z.null()]).optional().transform((v) => v ?? null),
  unit: optionalText,
  subject: optionalText,
  as_of: optionalText,
  source: optionalText,
  freshness: optionalText,
});

export const turnAnswerSchema = z.object({
  ok: z.boolean(),
  turn_id: optionalText,
  display_text: optionalText,
  speech_text: optionalText,
  exit_reason: optionalText,
  warnings: z.array(z.string()).nullish().transform((v) => v ?? []),
  citations: z
    .array(z.object({ url: optionalText, title: optionalText, receipt_id: optionalText }))
    .nullish()
    .transform((v) => v ?? []),
  data_points: z.array(dataPointSchema).nullish().transform((v) => v ?? []),
  client_actions: z.array(clientActionSchema).nullish().transform((v) => v ?? []),
  policy: z.object({ research_only: z.boolean(), transaction_capability: z.boolean() }).nullish(),
});

export const transportSchema = z
  .object({
    type: optionalText,
    gemini_live_available: z.boolean().nullish().transform((v) => v ?? false),
    reason: optionalText,
    privacy: optionalText,
  })
  .nullish();

export const sessionAnswerSchema = z.object({
  ok: z.literal(true),
  session_id: z.string().min(1),
  expires_at: z.union([z.string(), z.number()]).nullish(),
  transport: transportSchema,
});

export const liveAnswerSchema = z.object({
  ok: z.boolean(),
  events: z
    .array(z.object({ type: text, text: optionalText, code: optionalText }))
    .nullish()
    .transform((v) => v ?? []),
  transport: transportSchema,
  error: optionalText,
  reason: optionalText,
  privacy: optionalText,
});

export type TurnAnswer = z.infer<typeof turnAnswerSchema>;
export type SessionAnswer = z.infer<typeof sessionAnswerSchema>;
export type LiveAnswer = z.infer<typeof liveAnswerSchema>;
export type DataPoint = z.infer<typeof dataPointSchema>;

/** The voice answers the test kit records, by operation or command. */
export const VOICE_ANSWERS = {
  "voice.sessionCreate": sessionAnswerSchema,
  "voice.turn": turnAnswerSchema,
  "voice.live": liveAnswerSchema,
  "voice.context": z.object({ ok: z.boolean() }),
  "voice.actionReceipt": z.object({ ok: z.boolean() }),
  "voice.abort": z.object({ ok: z.boolean() }),
  "voice.sessionEnd": z.object({ ok: z.boolean() }),
  speech_transcribe: z.string(),
  speech_speak: z.null(),
  speech_stop: z.null(),
  voice_live_prepare: z.null(),
} as const;
