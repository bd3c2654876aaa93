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
  api_access_price: text,
  market_data_price: text,
  onboarding: text,
  implementation_caveat: text,
  checked_on: text,
  sources: z.array(z.looseObject({ url: text, label: text }).or(z.string())).nullable().optional(),
  credential_fields: z.array(z.looseObject({ key: z.string(), label: text, required: z.boolean().nullable().optional() })).nullable().optional(),
  capabilities: z
    .looseObject({ holdings: text, transactions: text, live_prices: text, historical_prices: text })
    .nullable()
    .optional(),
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
  preview_id: text,
  count: num,
  applied: num,
  unknown_cost_count: num,
  possible_custody_overlap: z.array(z.string()).nullable().optional(),
  holdings: z
    .array(
      z.looseObject({
        symbol: text,
        exchange: text,
        isin: text,
        qty: num,
        avg_cost: num,
        quantity_decimal: text,
        avg_cost_decimal: text,
      }),
    )
    .nullable()
    .optional(),
  transactions: z
    .array(
      z.looseObject({
        external_id: text,
        symbol: text,
        side: text,
        quantity_decimal: text,
        price_decimal: text,
        fee_known: z.boolean().nullable().optional(),
      }),
    )
    .nullable()
    .optional(),
  resource: text,
  requires_account_selection: z.boolean().nullable().optional(),
  accounts: z.array(z.looseObject({ id: z.string(), display: text, count: num })).nullable().optional(),
  market_data: z
    .looseObject({ connection_id: text, provider_id: text, status: text, historical_prices: text })
    .nullable()
    .optional(),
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
export const matchCountText = (n: number): string => `${n} ${n === 1 ? "match" : "matches"}`;

export const previousCursor = (cursor: number): number => Math.max(0, cursor - SEARCH_PAGE);


// ---- the setup sheet ----

export const IMPORT_CSV_ACTION = "import_csv";
export const MAX_LABEL = 80;
export const MAX_EXPECTED_ACCOUNT = 120;
export const MAX_PDF_PASSWORD = 256;
export const MAX_PDF_BYTES = 4_000_000;
export const STATEMENT_KEEP_MS = 180_000;
export const SYNC_POLL_MS = 1_000;
export const SYNC_POLL_LIMIT = 45;
export const PREVIEW_ROWS = 100;
/** How the device is named in the texts that say where things stay. */
export const DEVICE = "this computer";

export const SHEET_TEXTS = {
  working: "Working…",
  closed: "Broker setup was closed.",
  notCreated: "The account could not be created.",
  notVerified: "The account was not verified.",
  verifiedReading: "Account verified and saved. Reading holdings…",
  stillRunning: "Sync is still running. Check this account again shortly.",
  refreshFailed: "Could not refresh the account receipt. Reopen setup to check its status.",
  csvUnreadable: "The CSV could not be read.",
  pdfTooLarge: "Choose a PDF of at most 4 MB.",
  statementExpired: "Statement selection expired. Choose the PDF again.",
  statementGone: "Choose the statement again; its private preview has expired.",
  selectAccount: "Select one custody account. Re-enter the PDF password if required.",
  disconnected: "Disconnected. Stored holdings and history were retained.",
  marketDataReverted: "Market data now uses your existing provider settings.",
  keptHoldings: "Previous holdings were kept.",
  notVerifiedYet: "Credentials have not been verified yet.",
} as const;

export const syncedText = (resource: string, applied: number): string =>
  resource === "transactions" ? `Added ${applied} new trades.` : `Synced ${applied} holdings.`;
export const verifiedSyncedText = (applied: number): string => `Account verified. Synced ${applied} holdings.`;
export const verifiedSyncFailedText = (reason: string | null): string =>
  `Account verified and saved, but holdings sync failed. ${reason || SHEET_TEXTS.keptHoldings}`;
export const quoteAccessText = (history: string | null | undefined): string =>
  `Quote access verified. History: ${history ? spaced(history) : "not verified"}.`;
export const importedText = (resource: string, applied: number): string =>
  resource === "transactions" ? `Imported ${applied} trades.` : `Imported ${applied} holdings.`;

/** The loopback address a broker's browser login returns to, for the brokers that have one. */
export function callbackAddress(brokerId: string): string | null {
  switch (brokerId) {
    case "zerodha":
      return "http://127.0.0.1:5310/kite";
    case "upstox":
      return "http://127.0.0.1:5311/broker/upstox";
    case "fyers":
      return "http://127.0.0.1:5312/broker/fyers";
    default:
      return null;
  }
}

/** The credential file's template: each required field's key with its label. */
export function credentialTemplate(b: Broker): string {
  const fields = Object.fromEntries((b.credential_fields ?? []).map((f) => [f.key, `<${f.label ?? f.key}>`]));
  return JSON.stringify(fields, null, 2);
}

/** The https sources of a broker with their host names; anything else is left out. */
export function officialSources(b: Broker, safeHost: (raw: unknown) => string | null): { url: string; host: string }[] {
  const out: { url: string; host: string }[] = [];
  for (const source of b.sources ?? []) {
    const url = typeof source === "string" ? source : source.url;
    const host = safeHost(url);
    if (host && url) out.push({ url, host });
  }
  return out;
}

export type ImportKind = "holdings" | "transactions";
export const HOLDING_COLUMNS = ["symbol", "exchange", "isin", "qty", "avg_cost", "currency"] as const;
export const KIND_COLUMNS: Readonly<Record<ImportKind, string>> = {
  holdings: "symbol, exchange, isin, qty, avg_cost, currency",
  transactions: "trade_id, symbol, exchange, side, qty, price, executed_at · optional fee, currency",
};
export const IMPORT_INFO = [
  "Holdings CSV columns: symbol, exchange, isin, qty, avg_cost, currency. Leave avg_cost blank when unknown; use INR and a validated NSE/BSE listing or ISIN, and consolidate duplicate lots before importing.",
  "Trade CSV columns: trade_id, symbol, exchange, side, qty, price, executed_at, and optionally fee and currency. Use buy/sell and an ISO date/time; times without a zone are read as India time, and trades are appended by ID.",
  "PDF support covers selectable-text holdings tables carrying an account ID, statement date, ISIN, security, quantity and a total securities count. Other CAS layouts need a CSV export.",
] as const;

/** The non-empty source columns of a mapping, or null when nothing is mapped. */
export function mappedColumns(mapping: Readonly<Record<string, string>>): Record<string, string> | null {
  const picked = Object.entries(mapping)
    .map(([target, source]) => [target, source.trim()] as const)
    .filter(([, source]) => source !== "");
  return picked.length > 0 ? Object.fromEntries(picked) : null;
}

export interface Preview {
  resource: ImportKind;
  /** The connection the preview was made for; the commit goes to it. */
  connectionId: string;
  answer: BrokerAnswer;
}

export function previewHeadline({ resource, answer }: Preview): string {
  return resource === "transactions"
    ? `${answer.count ?? 0} trades · existing trade IDs are checked before appending`
    : `${answer.count ?? 0} holdings · ${answer.unknown_cost_count ?? 0} with unknown cost`;
}

type Trade = NonNullable<BrokerAnswer["transactions"]>[number];
export const tradeLine = (t: Trade): string =>
  `${t.symbol ?? ""} · ${t.side ?? ""} ${t.quantity_decimal || "?"} @ ${t.price_decimal || "?"} · ${t.fee_known ? "fees supplied" : "fees unknown"}`;

/** Whether an empty holdings preview asks for the clearing switch. */
export const isEmptyHoldings = ({ resource, answer }: Preview): boolean =>
  resource === "holdings" && (answer.holdings ?? []).length === 0;

/** "Commit reviewed import": an overlap must be acknowledged and an empty holdings preview cleared on purpose. */
export function commitAllowed(preview: Preview, overlapAcknowledged: boolean, clearAcknowledged: boolean): boolean {
  if (!preview.answer.preview_id) return false;
  if ((preview.answer.possible_custody_overlap ?? []).length > 0 && !overlapAcknowledged) return false;
  if (isEmptyHoldings(preview) && !clearAcknowledged) return false;
  return true;
}

/** The arguments of broker_auth_begin; the expected account only when it is not blank. */
export function authBeginArgs(o: {
  connectionId: string;
  useSaved: boolean;
  confirmLegacy: boolean;
  browser: boolean;
  requestId: number;
  credentialFile: boolean;
  expectedAccount: string;
}) {
  const expected = o.expectedAccount.trim();
  return {
    connectionId: o.connectionId,
    useSaved: o.useSaved,
    confirmLegacy: o.confirmLegacy,
    browser: o.browser,
    requestId: o.requestId,
    credentialFile: o.credentialFile,
    ...(expected ? { expectedAccount: expected } : {}),
  };
}

/** The answer of broker_auth_begin. */
export const authAnswerSchema = z.looseObject({
  ok: z.boolean().nullable().optional(),
  cancelled: z.boolean().nullable().optional(),
  connection_id: text,
  connection: connectionSchema.nullable().optional(),
});

/** The answer of import_pdf: a chosen file, or an error code; null when nothing was chosen. */
export const pdfAnswerSchema = z
  .looseObject({
    name: text,
    size: num,
    mime: text,
    content_b64: text,
    error: text,
  })
  .nullable();

/** The decoded size of standard Base64 text. */
export function base64Bytes(b64: string): number {
  const clean = b64.replace(/\s+/g, "");
  const padding = clean.endsWith("==") ? 2 : clean.endsWith("=") ? 1 : 0;
  return Math.floor((clean.length * 3) / 4) - padding;
}

/** The answers the broker section checks, by operation. */
export const BROKER_ANSWERS = {
  "brokers.connections": brokerAnswerSchema,
  "brokers.search": brokerAnswerSchema,
  "brokers.detail": brokerAnswerSchema,
  "brokers.create": brokerAnswerSchema,
  "brokers.sync": brokerAnswerSchema,
  "brokers.syncStatus": brokerAnswerSchema,
  "brokers.marketData": brokerAnswerSchema,
  "brokers.importPreview": brokerAnswerSchema,
  "brokers.importCommit": brokerAnswerSchema,
  broker_auth_begin: authAnswerSchema,
  import_pdf: pdfAnswerSchema,
} as const;
