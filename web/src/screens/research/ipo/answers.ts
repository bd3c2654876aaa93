// The answers of the IPO operations, declared once and checked by the
// bridge; the test kit's fixtures are parsed with the same table. Offering
// records differ between registries, so their rows are kept as loose
// objects and read through the tolerant readers.
//
// Where the core's container keys are not fixed elsewhere they are fixed
// here: ipo.current and ipo.discover list `candidates`, ipo.discover names
// its declined sources in `unavailable_sources`, ipo.list lists `offerings`,
// and ipo.open answers the new offering's id in `offering_id` (or in
// `offering.id`).
import { z } from "zod";
import { maybeText, maybeBool, looseRecord as loose, maybeTexts as texts, refusal as sharedRefusal } from "../../../shared/schemas";

const looseRows = z.array(loose).nullable().optional();

/** A refusal's fields: ok, the core's detail, its code and its error message. */
const refusal = { ...sharedRefusal, error: maybeText };

export const CandidatesAnswer = z.object({
  ...refusal,
  candidates: looseRows,
  warnings: texts,
  unavailable_sources: texts,
  registry_as_of: z.union([z.string(), z.number()]).nullable().optional(),
});
export type CandidatesRead = z.infer<typeof CandidatesAnswer>;

export const SavedListAnswer = z.object({ ...refusal, offerings: looseRows });

export const IpoOpenAnswer = z.object({
  ...refusal,
  offering_id: z.union([z.string(), z.number()]).nullable().optional(),
  offering: loose.nullable().optional(),
  created: maybeBool,
});

export const IpoDossier = z.object({
  id: z.union([z.string(), z.number()]).nullable().optional(),
  status: maybeText,
  stage_cursor: maybeText,
  revision: z.number().nullable().optional(),
  updated_at: maybeText,
});

const anything = z.unknown().optional();

export const IpoStateAnswer = z.object({
  ...refusal,
  offering: loose.nullable().optional(),
  dossier: IpoDossier.nullable().optional(),
  stages: looseRows,
  terms: anything,
  current_terms: anything,
  timeline: looseRows,
  financials: looseRows,
  financial_summary: looseRows,
  financial_comparisons: looseRows,
  earnings_drivers: looseRows,
  quality_flags: anything,
  earnings_quality_flags: anything,
  earnings_flags: anything,
  valuation: loose.nullable().optional(),
  synthesis: loose.nullable().optional(),
  gmp: looseRows,
  grey_market: looseRows,
  subscriptions: looseRows,
  subscription: looseRows,
  evidence: looseRows,
  gaps: texts,
  warnings: texts,
  disclaimers: texts,
});
export type IpoStateRead = z.infer<typeof IpoStateAnswer>;

export const IpoActionAnswer = z.object({ ...refusal });

/** A chat turn's answer: only its refusal fields are read here. */
export const ChatSendAnswer = z.object({ ...refusal, reply: maybeText, session_id: maybeText });

export const IPO_ANSWERS = {
  "ipo.current": CandidatesAnswer,
  "ipo.discover": CandidatesAnswer,
  "ipo.list": SavedListAnswer,
  "ipo.open": IpoOpenAnswer,
  "ipo.state": IpoStateAnswer,
  "ipo.refresh": IpoActionAnswer,
  "ipo.restart": IpoActionAnswer,
  "chat.send": ChatSendAnswer,
} as const;

/** A refusal's text: the detail, else the error message, else the code, else `fallback`. */
export function ipoRefusalText(answer: { detail?: string | null; error?: string | null; error_code?: string | null }, fallback: string): string {
  return answer.detail || answer.error || answer.error_code || fallback;
}
