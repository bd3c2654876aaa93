// The zod pieces every feature's answer schemas are built from, declared once:
// the primitives as the core sends them (a field may be missing or null), the
// refusal fields an answer with "ok" carries, and the text of a failure.
import { z } from "zod";

export const text = z.string();
export const maybeText = z.string().nullable().optional();
export const maybeNumber = z.number().nullable().optional();
export const maybeBool = z.boolean().nullable().optional();
export const maybeTexts = z.array(z.string()).nullable().optional();
/** An identifier the core sends as a string or a number. */
export const id = z.union([z.string(), z.number()]);
/** A row the page passes on without reading its fields. */
export const looseRecord = z.record(z.string(), z.unknown());

/** A refusal's fields, carried by any answer that has "ok". */
export const refusal = { ok: maybeBool, detail: maybeText, error_code: maybeText };

/** An action's answer: ok false carries a detail. */
export const okAnswerSchema = z.looseObject({ ok: maybeBool, detail: maybeText, error: maybeText });

/** The text of a failure, whatever shape it arrived in. */
export const failureText = (reason: unknown): string =>
  reason instanceof Error ? reason.message : typeof reason === "string" ? reason : String(reason);
