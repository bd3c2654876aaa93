// The voice context snapshot sent with every turn, and its revision: the
// fingerprint that lets a risky client action prove it was decided on the
// screen the user still sees.
import { ACTION_IDS } from "./actions";

export interface ContextFields {
  activeJobs: readonly string[];
  currentSurface: string;
  focusedEntity: string;
  focusedExchange: string;
  pendingInputs: readonly string[];
  researchIdentity: string;
}

export const MAX_PENDING_INPUTS = 200;
const STATE_CHARS = 120;

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** The compact JSON the revision hashes: fixed key order, empty optionals left out, lists sorted. */
export function revisionText(f: ContextFields): string {
  const fields: Record<string, unknown> = {
    active_jobs: [...f.activeJobs].sort(byText),
    current_surface: f.currentSurface,
    focused_entity: f.focusedEntity,
  };
  if (f.focusedExchange !== "") fields.focused_exchange = f.focusedExchange;
  fields.pending_inputs = [...f.pendingInputs].sort(byText);
  if (f.researchIdentity !== "") fields.research_identity = f.researchIdentity;
  return JSON.stringify(fields);
}

/** "sha256:" and the lower-case hex SHA-256 of the revision text (UTF-8). */
export async function contextRevision(f: ContextFields): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(revisionText(f)));
  const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  return `sha256:${hex}`;
}

/** Distinct pending evidence ids, sorted as text, at most 200. */
export function pendingInputIds(ids: Iterable<string>): string[] {
  return [...new Set([...ids].filter((id) => id !== ""))].sort(byText).slice(0, MAX_PENDING_INPUTS);
}

/** "dossier:{id}:revision:{rev}:updated:{ts}:stage:{stage}", a missing value written as "". */
export function researchIdentity(d: {
  id?: string | number | null;
  revision?: string | number | null;
  updatedTs?: string | number | null;
  revisedAt?: string | number | null;
  stage?: string | number | null;
}): string {
  const text = (v: string | number | null | undefined) => (v === null || v === undefined ? "" : String(v));
  const updated = d.updatedTs ?? d.revisedAt;
  return ["dossier", text(d.id), "revision", text(d.revision), "updated", text(updated), "stage", text(d.stage)].join(":");
}

/** The Kite capability told to the core, from the last `kite_status` answer the page holds. */
export function kiteCapability(status: { connected?: boolean; fresh?: boolean; pinned?: string | null } | undefined): SnapshotInput["kite"] {
  if (!status) return "unknown";
  if (status.connected && status.fresh) return "verified";
  if (status.connected) return "expired";
  return status.pinned ? "stored" : "none";
}

export interface SnapshotInput extends ContextFields {
  generatedAt: Date;
  appVersion: string;
  researchState: { subject: string; stage: string; status: string };
  llm: "ready" | "missing" | "unknown";
  kite: "verified" | "expired" | "stored" | "none" | "unknown";
}

export interface VoiceSnapshot {
  schema_version: 1;
  context_revision: string;
  generated_at: string;
  client: "linux";
  app_version: string;
  current_surface: string;
  focused_entity: string;
  active_jobs: string[];
  pending_inputs: string[];
  focused_exchange: string;
  research_identity: string;
  portfolio_summary: Record<string, never>;
  operator_lens: Record<string, never>;
  research_state: { subject: string; stage: string; status: string };
  provider_capability: { llm: string; kite: string };
  conversation_summary: Record<string, never>;
  allowed_action_ids: string[];
  warnings: string[];
}

export async function buildSnapshot(input: SnapshotInput): Promise<VoiceSnapshot> {
  const cut = (s: string) => s.slice(0, STATE_CHARS);
  const pending = pendingInputIds(input.pendingInputs);
  return {
    schema_version: 1,
    context_revision: await contextRevision({ ...input, pendingInputs: pending }),
    generated_at: input.generatedAt.toISOString(),
    client: "linux",
    app_version: input.appVersion,
    current_surface: input.currentSurface,
    focused_entity: input.focusedEntity,
    active_jobs: [...input.activeJobs],
    pending_inputs: pending,
    focused_exchange: input.focusedExchange,
    research_identity: input.researchIdentity,
    portfolio_summary: {},
    operator_lens: {},
    research_state: {
      subject: cut(input.researchState.subject),
      stage: cut(input.researchState.stage),
      status: cut(input.researchState.status),
    },
    provider_capability: { llm: input.llm, kite: input.kite },
    conversation_summary: {},
    allowed_action_ids: [...ACTION_IDS],
    warnings: [],
  };
}
