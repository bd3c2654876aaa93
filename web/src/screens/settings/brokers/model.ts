// The broker section's rules: the one answer shape of the brokers.*
// operations, the error texts, availability labels and search paging.
import { z } from "zod";

const text = z.string().nullable().optional();
const num = z.number().nullable().optional();

export const brokerSchema = z.looseObject({
  broker_id: z.string(),
  display_name: text,
  registration_ids: z.array(z.string()).nullable().optional(),
  implementation_state: text,
  api_evidence: text,
  connect_enabled: z.boolean().nullable().optional(),
  production_verified: z.boolean().nullable().optional(),
  available_actions: z.array(z.string()).nullable().optional(),
  checked_on: text,
});
export type Broker = z.infer<typeof brokerSchema>;

export const connectionSchema = z.looseObject({
  connection_id: z.string(),
  broker_id: text,
  connection_kind: text,
  label: text,
  account_display: text,
  status: text,
  last_success_at: num,
  last_error: text,
  expires_at: num,
});
export type Connection = z.infer<typeof connectionSchema>;

/** Every brokers.* answer is read as this one shape. */
export const brokerAnswerSchema = z.looseObject({
  ok: z.boolean().nullable().optional(),
  error: text,
  broker: brokerSchema.nullable().optional(),
  brokers: z.array(brokerSchema).nullable().optional(),
  status: text,
  sync_id: text,
  connections: z.array(connectionSchema).nullable().optional(),
  connection: connectionSchema.nullable().optional(),
  next_cursor: num,
  total: num,
});
export type BrokerAnswer = z.infer<typeof brokerAnswerSchema>;

export const DEFAULT_BROKER_ERROR = "broker_unavailable";
const ERROR_TEXTS: Readonly<Record<string, string>> = {
  authentication_required: "The session has expired. Reconnect with a current broker token.",
  account_mismatch: "This token belongs to a different account. Use the original account.",
  incomplete_snapshot: "The broker response was incomplete. Your previous holdings were kept.",
  empty_confirmation_required: "Confirm that this account is empty before clearing previous holdings.",
  custody_overlap_confirmation_required: "Choose the CSV again to refresh its preview and review assets that also appear in another account.",
  permission_denied: "The broker denied access. Check API eligibility, subscription and IP requirements.",
  holding_components_unqualified:
    "This account has unsettled or margin-funded holdings that this connector cannot yet normalize. Use a reviewed CSV import; previous holdings were kept.",
};

const spaced = (code: string) => code.replaceAll("_", " ");

/** The text of an answer's error code (none → the default code). */
export function brokerErrorText(code: string | null | undefined): string {
  const error = code || DEFAULT_BROKER_ERROR;
  return ERROR_TEXTS[error] ?? `Could not complete this request (${spaced(error)}). Previous holdings were kept.`;
}

export function availabilityLabel(b: Broker): string {
  switch (b.implementation_state) {
    case "released":
      return "Available";
    case "preview":
      return b.connect_enabled ? "Connector preview" : "API verification pending · CSV available";
    case "not_assessed":
      return "Registration · status not assessed";
    default:
      return b.api_evidence === "partner_gated" ? "Partner access required" : "CSV import available";
  }
}

export function capabilityText(value: string | null | undefined): string {
  return value ? spaced(value) : "Not verified";
}

export function isConnected(c: Connection): boolean {
  return !c.last_error && (c.status === "connected" || c.status === "ready");
}

export const connectionLine = (c: Connection): string => `${c.account_display ?? ""} · ${spaced(c.status ?? "")}`;

export const SEARCH_PAGE = 20;
/** "Previous" asks 20 back, never below 0. */
export const previousCursor = (cursor: number): number => Math.max(0, cursor - SEARCH_PAGE);

/** The answers the broker section checks, by operation. */
export const BROKER_ANSWERS = {
  "brokers.connections": brokerAnswerSchema,
  "brokers.search": brokerAnswerSchema,
} as const;
