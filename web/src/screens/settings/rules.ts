// The settings frame's and panes' rules, kept apart from the views so that
// each can be checked on its own: the pane table and its search, the pane
// statuses and footers, the account's names, the privacy table's broker row,
// the delete confirmation, the diagnostic preview check and the models pane's
// provider derivation and run lock.
import { THIS_MACHINE } from "../../shell/platform";
import type { Conn, CoreState, SettingsPane } from "../../shell/store";
import { PROVIDERS, type Provider } from "../../shared/models/catalogue";

export { FALLBACK_NAME, displayNameFromEmail, initialsOf, providerLabel } from "../../shared/identity";

const M = THIS_MACHINE;

export interface PaneInfo {
  id: SettingsPane;
  title: string;
  subtitle: string;
  keywords: readonly string[];
}

export const PANES: readonly PaneInfo[] = [
  {
    id: "account",
    title: "Account",
    subtitle: `Who is signed in on ${M}, and where your data lives.`,
    keywords: ["sign in", "sign out", "email", "display name", "delete account", "privacy", "google", "apple",
      "credential manager", "secret service", "vault", "local data"],
  },
  {
    id: "models",
    title: "Models",
    subtitle: "The model that writes your research, and the voice that speaks it.",
    keywords: ["llm", "provider", "api key", "research model", "voice", "gemini", "chatgpt", "codex", "openai", "claude"],
  },
  {
    id: "connections",
    title: "Connections",
    subtitle: "Brokers, holdings files and gateways — every one read-only.",
    keywords: ["broker", "kite", "zerodha", "holdings", "csv", "gateway", "telegram", "messaging", "credentials"],
  },
  {
    id: "plugins",
    title: "Plugins",
    subtitle: "Financial data sources your research can read.",
    keywords: ["data source", "marketplace", "mcp", "openapi", "fundamentals", "prices", "news", "filings",
      "transcripts", "macro", "telegram", "exports", "groups", "screenshots"],
  },
  {
    id: "preferences",
    title: "Preferences",
    subtitle: "Display, microphone and your research profile.",
    keywords: ["zoom", "display", "microphone", "mic", "audio", "research profile", "quiz"],
  },
  {
    id: "support",
    title: "Support",
    subtitle: "Reach a person, and build a diagnostic file you can read first.",
    keywords: ["help", "contact", "bug", "diagnostics", "logs", "version", "update", "costs", "about", "restart core"],
  },
];

export const paneInfo = (id: SettingsPane): PaneInfo => PANES.find((p) => p.id === id) ?? (PANES[0] as PaneInfo);

/** Text for comparing: decomposed, combining marks removed, lower case. */
export const folded = (text: string): string => text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();

/** The panes whose title or a keyword holds the search text; all of them for a blank search. */
export function matchingPanes(query: string): PaneInfo[] {
  const wanted = folded(query.trim());
  if (wanted === "") return [...PANES];
  return PANES.filter((p) => [p.title, ...p.keywords].some((word) => folded(word).includes(wanted)));
}

export const noMatchText = (query: string): string => `No settings match “${query}”.`;

// Statuses ---------------------------------------------------------------------

export type Tone = "ok" | "warn" | "bad" | "faint";
export interface PaneStatus {
  text: string;
  tone: Tone;
  attention: boolean;
}

export type AccountState = "signedIn" | "signedOut" | "pending";

export function accountState(f: { signoutPending: boolean; signingOut: boolean; hasSession: boolean }): AccountState {
  if (f.signoutPending || (f.signingOut && !f.hasSession)) return "pending";
  return f.hasSession ? "signedIn" : "signedOut";
}

export interface StatusFacts {
  account: AccountState;
  /** The core's llm state: a key set and a model named. */
  llm: { keySet: boolean; model: string | null } | null;
  plugins: { installed: number; failing: boolean } | null;
  conn: Conn;
  coreState: CoreState | null;
}

export function paneStatus(pane: SettingsPane, f: StatusFacts): PaneStatus | null {
  switch (pane) {
    case "account":
      if (f.account === "signedOut") return { text: "Signed out", tone: "warn", attention: true };
      if (f.account === "pending") return { text: "Sign-out pending", tone: "bad", attention: true };
      return null;
    case "models":
      return f.llm?.keySet && f.llm.model
        ? { text: f.llm.model, tone: "ok", attention: false }
        : { text: "No model", tone: "bad", attention: true };
    case "plugins": {
      const n = f.plugins?.installed ?? 0;
      if (n === 0) return { text: "None", tone: "faint", attention: false };
      const failing = f.plugins?.failing === true;
      return { text: `${n} installed`, tone: failing ? "warn" : "ok", attention: failing };
    }
    case "support":
      if (f.conn === "connected") return { text: "Core running", tone: "ok", attention: false };
      if (f.coreState === "restart-exhausted") return { text: "Restart needed", tone: "bad", attention: true };
      if (f.conn === "connecting") return { text: "Starting…", tone: "warn", attention: true };
      return { text: "Core offline", tone: "bad", attention: true };
    default:
      return null;
  }
}

// Footers ----------------------------------------------------------------------

export const DEFAULT_VAULT = "the system vault";
const NO_ORDERS = "there is no order endpoint in the app to do it with.";

export interface Footer {
  boundary: string;
  provenance: string;
}

/** The pane's footer; `vault` is the store's name from `bootstrap`, when known. */
export function paneFooter(pane: SettingsPane, vault: string | null | undefined, geminiKeySaved: boolean): Footer | null {
  const v = vault && vault.trim() !== "" ? vault : DEFAULT_VAULT;
  switch (pane) {
    case "account":
      return {
        boundary: `Tarn Agent is research. It reads holdings and never places, stages or queues an order — ${NO_ORDERS}`,
        provenance: `account record: email + sign-in id  ·  everything else: ${M}`,
      };
    case "models":
      return {
        boundary: "The model reads and reasons. It writes research — never an order, a schedule or a queued action.",
        provenance: `provider + model + keys: ${v}`,
      };
    case "connections":
      return {
        boundary: `Every connection here is read-only. Tarn Agent syncs holdings and never places, stages or queues an order — ${NO_ORDERS}`,
        provenance: `broker credentials: ${v}`,
      };
    case "preferences":
      return {
        boundary:
          "The research profile shapes which questions a dossier opens with and how much it explains. It is never a suitability call and is never used to trade.",
        provenance: `zoom: ${M}  ·  ${geminiKeySaved ? "mic: sent to Google while voice mode is open" : `mic: ${M}`}  ·  profile: local core, ${M}`,
      };
    case "support":
      return {
        boundary:
          "A diagnostics bundle is written to a file you choose and attach yourself. Nothing is uploaded, and keys, holdings and research are never in it.",
        provenance: "diagnostics: written on demand  ·  never sent automatically",
      };
    case "plugins":
      return null;
  }
}

// Identity -----------------------------------------------------------------------

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** Day, three-letter month and year of Unix seconds or a date text; "—" when neither. */
export function formatDay(value: number | string | null | undefined): string {
  if (value === null || value === undefined || value === "") return "—";
  const seconds = typeof value === "number" ? value : /^\d+$/.test(value.trim()) ? Number(value.trim()) : null;
  const date = seconds !== null ? new Date(seconds * 1000) : new Date(value as string);
  if (Number.isNaN(date.getTime())) return "—";
  return `${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

// Privacy table ------------------------------------------------------------------

export type BrokerInventory = { connections: number; cleanup_records: number } | "failed";

/** The "Broker keys" row: where the keys live and the state tag. */
export function brokerKeysRow(inventory: BrokerInventory, vault: string | null | undefined): { where: string; state: string } {
  const v = vault && vault.trim() !== "" ? vault : DEFAULT_VAULT;
  if (inventory === "failed") return { where: `${v} · inventory unavailable`, state: "UNKNOWN" };
  const n = inventory.connections;
  const m = inventory.cleanup_records;
  if (n === 0 && m === 0) return { where: `${v} · nothing stored`, state: "NONE" };
  const connections = `${n} ${n === 1 ? "CONNECTION" : "CONNECTIONS"}`;
  return {
    where: `${v} · this computer's vault`,
    state: m > 0 ? `${n} CONNECTIONS · ${m} CLEANUP` : connections,
  };
}

/** Whether the typed confirmation names the account's e-mail. */
export const deleteConfirmed = (typed: string, email: string | null | undefined): boolean =>
  !!email && email.trim() !== "" && typed.trim().toLowerCase() === email.trim().toLowerCase();

export const SERVER_DELETED_PREFIX = "The server account was deleted";

// Diagnostics --------------------------------------------------------------------

export interface DiagnosticPreview {
  id: string;
  ref: string;
  text: string;
  bytes: number;
  app_events: number;
  core_lines: number;
}

export const PREVIEW_UNVERIFIED = "The diagnostic preview could not be verified. Build it again.";

/** The preview when its id, ref and byte count hold; the count is of UTF-8 bytes, not of characters. */
export function verifiedPreview(answer: unknown): DiagnosticPreview | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.id !== "string" || a.id === "" || typeof a.ref !== "string" || a.ref === "") return null;
  if (typeof a.text !== "string" || typeof a.bytes !== "number") return null;
  if (new TextEncoder().encode(a.text).length !== a.bytes) return null;
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return { id: a.id, ref: a.ref, text: a.text, bytes: a.bytes, app_events: count(a.app_events), core_lines: count(a.core_lines) };
}

export const byteCount = (bytes: number): string => `${bytes.toLocaleString("en-US")} bytes`;

/** The file name of a saved path. */
export const fileNameOf = (path: string): string => path.split("/").filter((s) => s !== "").pop() ?? path;

/** A mail draft address with its subject and, when given, its body. */
export function mailto(address: string, subject: string, body?: string): string {
  const query = [`subject=${encodeURIComponent(subject)}`, ...(body === undefined ? [] : [`body=${encodeURIComponent(body)}`])];
  return `mailto:${address}?${query.join("&")}`;
}

/** The note after a save whose mail link no program opened: where the file is, and what to do with it. */
export const savedWithoutDraft = (path: string, address: string): string =>
  `Saved to ${path}. No mail draft opened: attach the file to a mail to ${address}.`;

export function bugReportBody(ref: string, file: string): string {
  return [
    "What I was doing:",
    "",
    "What I expected:",
    "",
    "What happened instead:",
    "",
    "---",
    `Reference: ${ref}`,
    `The diagnostic file ${file} was just saved — please attach it to this message before sending. It contains no company names, no research and no keys.`,
  ].join("\n");
}

// Models -------------------------------------------------------------------------

export const RUN_LOCK = "A run is in progress — this model finishes it.";

export interface ProviderKey {
  provider: string;
  stored: boolean;
  active: boolean;
}

export interface ProviderFacts {
  current: string | null;
  keySet: boolean;
  codexApproved: boolean;
  keys: readonly ProviderKey[];
}

/** Whether the core's current provider can run: codex by its approval, the others by a key. */
export const currentConnected = (f: ProviderFacts): boolean =>
  !!f.current && (f.current === "codex" ? f.codexApproved : f.keySet);

const catalogueRank = (id: string): number => {
  const i = PROVIDERS.findIndex((p) => p.id === id);
  return i < 0 ? PROVIDERS.length : i;
};

/** The connected providers' ids in catalogue order. */
export function connectedProviders(f: ProviderFacts): string[] {
  const ids = new Set<string>();
  for (const k of f.keys) {
    if (!k.stored && !k.active) continue;
    // Codex's approval is read only while it is the current provider.
    if (k.provider === "codex" && !(f.current === "codex" && f.codexApproved)) continue;
    ids.add(k.provider);
  }
  if (f.current && currentConnected(f)) ids.add(f.current);
  return [...ids].sort((a, b) => catalogueRank(a) - catalogueRank(b));
}

/** The models offered for a provider: catalogue then remembered, the running one first when outside both. */
export function modelChoices(provider: Provider, remembered: readonly string[], running: string | null): string[] {
  const out: string[] = [];
  for (const m of [...provider.models, ...remembered]) if (m !== "" && !out.includes(m)) out.push(m);
  if (running && !out.includes(running)) out.unshift(running);
  return out;
}

export type ModelAction = "switch" | "activate" | "add" | "voice" | "enable" | "replace-current" | "replace-other" | "remove";

/** During a run only removing a provider and replacing another provider's key go on. */
export const runLockRefusal = (action: ModelAction, running: boolean): string | null =>
  running && action !== "remove" && action !== "replace-other" ? RUN_LOCK : null;

export function switchDisabled(f: { busy: boolean; chosen: string; running: string | null; activeRun: boolean }): boolean {
  return f.busy || f.chosen === "" || f.chosen === f.running || f.activeRun;
}
