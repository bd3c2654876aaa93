// The plugins pane's rules: probe texts and the failing rule, licence labels,
// monograms and the quota line, the add form's defaults and the preview body.
export const KINDS = ["fundamentals", "prices", "news", "filings", "transcripts", "macro"] as const;
export type Kind = (typeof KINDS)[number];

export interface Probe {
  status: string;
  symbol?: string | null;
  exchange?: string | null;
  rows?: number | null;
  probed_ts?: number | null;
}

export interface Plugin {
  id: string;
  name: string;
  summary?: string;
  universe?: string;
  kinds?: string[];
  badge?: string | null;
  license_class?: string | null;
  license_note?: string | null;
  installed?: boolean;
  enabled?: boolean;
  configured?: boolean;
  auth?: { type?: string } | null;
  key_url?: string | null;
  hosts?: string[];
  probes?: Record<string, Probe>;
  probe_sentence?: string | null;
  quota?: { daily?: number; unit?: string } | null;
  quota_remaining?: number | null;
  tools?: string[];
  permissions?: Record<string, string>;
  approved_until?: Record<string, number>;
}

export function probeText(p: Probe): string {
  const s = [p.symbol, p.exchange].filter((x) => !!x).join(" · ");
  switch (p.status) {
    case "entitled":
      return `${s}: ${p.rows ?? 0} rows returned`;
    case "no_coverage":
      return `No data returned for ${s}`;
    case "key_rejected":
      return "Key rejected — replace it and recheck";
    case "quota":
      return "Account quota reached — recheck after reset";
    case "not_entitled":
      return "Your account does not include this data";
    case "poll_floor":
      return "Recently checked — try again in a few minutes";
    default:
      return "Could not verify this data — recheck the connection";
  }
}

const FAILING = new Set(["key_rejected", "error", "not_entitled"]);

export const isFailing = (p: Plugin): boolean =>
  !!p.installed && !!p.enabled && Object.values(p.probes ?? {}).some((probe) => FAILING.has(probe.status));

export const needsKey = (p: Plugin): boolean => {
  const type = p.auth?.type ?? "none";
  return type !== "none" && type !== "broker";
};

export function licenceLabel(p: Plugin): string {
  if (p.badge) return p.badge;
  switch (p.license_class) {
    case "public-domain":
      return "Public data";
    case "exchange-licensed":
      return "Licensed";
    case "commercial":
      return "Commercial";
    default:
      return "Personal use";
  }
}

const MONOGRAMS: Readonly<Record<string, string>> = { indianapi: "IA", alphavantage: "AV", genka: "Gk", rss: "RSS" };

export function monogram(p: Plugin): string {
  const known = MONOGRAMS[p.id];
  if (known) return known;
  return p.name
    .split(/\s+/)
    .filter((w) => w !== "")
    .slice(0, 2)
    .map((w) => Array.from(w)[0] ?? "")
    .join("")
    .toUpperCase();
}

export const quotaLine = (p: Plugin): string | null =>
  p.quota && typeof p.quota.daily === "number"
    ? `${p.quota_remaining ?? p.quota.daily} of ${p.quota.daily} ${p.quota.unit ?? ""} left today`
    : null;

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
export const kindLabel = (k: string): string => capital(k);

/** Search over name, summary, universe and kinds, in lower case, and one kind chip. */
export function pluginMatches(p: Plugin, query: string, kind: string | null): boolean {
  if (kind && !(p.kinds ?? []).includes(kind)) return false;
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return [p.name, p.summary ?? "", p.universe ?? "", ...(p.kinds ?? [])].some((t) => t.toLowerCase().includes(q));
}

// The add sheet ----------------------------------------------------------------------

export const KIND_FIELDS: Readonly<Record<Kind, readonly string[]>> = {
  fundamentals: ["period", "statement", "metric", "value", "unit", "currency"],
  prices: ["date", "open", "high", "low", "close", "volume", "currency"],
  news: ["title", "url", "published_at", "summary", "source"],
  filings: ["text", "title", "as_of"],
  transcripts: ["text", "title", "as_of"],
  macro: ["series", "value", "unit", "as_of"],
};

/** The default response mapping of a kind: each of its fields mapped to its own name. */
export function defaultMapping(kind: Kind): string {
  const fields = Object.fromEntries(KIND_FIELDS[kind].map((name) => [name, name]));
  return JSON.stringify({ constants: {}, fields, items_path: "" }, null, 2);
}

export type Transport = "openapi" | "mcp";
export type AuthType = "none" | "header" | "bearer" | "query";

export interface AddForm {
  transport: Transport;
  name: string;
  url: string;
  kind: Kind;
  license: "personal" | "commercial" | "public-domain";
  spec: string;
  auth: AuthType;
  keyName: string;
  key: string;
  mapping: string;
  bindings: string;
  operations: string;
  probeSymbol: string;
  dailyCap: number;
}

export const DEFAULT_KEY_NAME = "X-API-Key";

export function emptyAddForm(): AddForm {
  return {
    transport: "openapi",
    name: "",
    url: "",
    kind: "fundamentals",
    license: "personal",
    spec: "",
    auth: "none",
    keyName: DEFAULT_KEY_NAME,
    key: "",
    mapping: defaultMapping("fundamentals"),
    bindings: "{}",
    operations: "",
    probeSymbol: "RELIANCE",
    dailyCap: 20,
  };
}

/** Switching the transport: an MCP source has no query key, so one turns into none. */
export const withTransport = (form: AddForm, transport: Transport): AddForm => ({
  ...form,
  transport,
  auth: transport === "mcp" && form.auth === "query" ? "none" : form.auth,
});

export const INVALID_JSON = "The mapping or bindings are not valid JSON: ";

export class PreviewFormError extends Error {
  override readonly name = "PreviewFormError";
}

const clampCap = (n: number): number => Math.min(1000, Math.max(1, Math.round(Number.isFinite(n) ? n : 20)));

/** The `plugin_preview` body; throws PreviewFormError before anything reaches the host. */
export function previewBody(form: AddForm): Record<string, unknown> {
  let mapping: unknown;
  let bindings: unknown;
  try {
    mapping = JSON.parse(form.mapping);
    bindings = JSON.parse(form.bindings.trim() === "" ? "{}" : form.bindings);
  } catch (reason) {
    throw new PreviewFormError(INVALID_JSON + (reason instanceof Error ? reason.message : String(reason)));
  }
  const type = withTransport(form, form.transport).auth;
  const auth: Record<string, unknown> = { type };
  if (type === "header" || type === "query") auth.name = form.keyName.trim() || DEFAULT_KEY_NAME;
  const operations = form.operations.split(",").map((s) => s.trim()).filter((s) => s !== "");
  const body: Record<string, unknown> = {
    transport: form.transport,
    name: form.name.trim(),
    kind: form.kind,
    auth,
    license_class: form.license,
    probe_symbol: form.probeSymbol.trim() || "RELIANCE",
    daily_cap: clampCap(form.dailyCap),
    mapping,
    bindings,
  };
  if (form.transport === "openapi") {
    body.spec = form.spec;
    if (form.url.trim() !== "") body.base_url = form.url.trim();
  } else {
    body.url = form.url.trim();
    body.credential = type === "none" ? null : form.key;
  }
  if (operations.length > 0) body.operations = operations;
  return body;
}

export const previewReady = (form: AddForm, busy: boolean): boolean =>
  !busy &&
  (form.auth === "none" || form.key.trim() !== "") &&
  (form.transport === "mcp" ? form.url.trim() !== "" : form.spec.trim() !== "");
