// The client actions a voice answer may carry: the table of known ids, the
// argument checks, and the verdict that decides whether one is applied,
// confirmed first, or refused. Everything here is pure; applying lives in
// apply.ts.

export type Risk = "none" | "costly" | "network" | "durable" | "destructive";

export interface ActionEntry {
  risk: Risk;
  required: readonly string[];
  optional: readonly string[];
  confirm: boolean;
  label: string;
}

export const ACTIONS = {
  app_navigate: { risk: "none", required: ["target"], optional: [], confirm: false, label: "Open section" },
  app_open_holding: { risk: "none", required: ["symbol"], optional: [], confirm: false, label: "Open holding" },
  app_open_dossier: { risk: "none", required: ["subject"], optional: [], confirm: false, label: "Open dossier" },
  app_apply_filter: { risk: "none", required: ["target", "value"], optional: [], confirm: false, label: "Apply filter" },
  research_open_result: { risk: "none", required: ["job_id"], optional: [], confirm: false, label: "Open research results" },
  research_start: { risk: "costly", required: ["subject"], optional: ["lens"], confirm: false, label: "Open research brief" },
  provider_recheck: { risk: "network", required: ["provider"], optional: [], confirm: true, label: "Recheck providers" },
  portfolio_sync: { risk: "durable", required: [], optional: [], confirm: true, label: "Refresh portfolio" },
  research_submit_brief: { risk: "durable", required: ["subject"], optional: [], confirm: true, label: "Review decision brief" },
  research_submit_input: { risk: "durable", required: ["subject"], optional: ["field"], confirm: true, label: "Review evidence form" },
  research_restart: { risk: "destructive", required: ["subject"], optional: [], confirm: true, label: "Restart research revision" },
  research_redo_stage: { risk: "destructive", required: ["subject", "stage"], optional: [], confirm: true, label: "Review stage to redo" },
  report_export: { risk: "durable", required: ["subject"], optional: [], confirm: true, label: "Review report export" },
  chat_clear_history: { risk: "destructive", required: [], optional: [], confirm: true, label: "Clear chat history" },
} as const satisfies Record<string, ActionEntry>;

export type ActionId = keyof typeof ACTIONS;
export const ACTION_IDS = Object.keys(ACTIONS) as ActionId[];

export interface ClientAction {
  action_id: string;
  call_id: string;
  context_revision: string;
  arguments: Record<string, string>;
  risk_class: string;
  requires_confirmation: boolean;
  reason: string;
}

export const MAX_ARGUMENT_CHARS = 300;
export const UNUSABLE_ACTION_LABEL = "Review unavailable action";
export const REFUSED_TEXT = "This action is unknown, invalid, or already handled.";
export const STALE_TEXT = "The screen or active research changed. Ask again before applying this action.";
export const CANCELLED_SUMMARY = "Cancelled";

export function entryOf(id: string): ActionEntry | null {
  return Object.hasOwn(ACTIONS, id) ? ACTIONS[id as ActionId] : null;
}

export const actionLabel = (id: string): string => entryOf(id)?.label ?? UNUSABLE_ACTION_LABEL;

// A control character anywhere, or a value that is an address to be fetched
// or opened, never reaches an action.
const CONTROL = /[\u0000-\u001f]/;
const ADDRESS = /^(https?:\/\/|file:)/i;

export function isValidAction(action: ClientAction): boolean {
  const entry = entryOf(action.action_id);
  if (!entry || action.call_id === "") return false;
  for (const [key, value] of Object.entries(action.arguments)) {
    if (!entry.required.includes(key) && !entry.optional.includes(key)) return false;
    if (typeof value !== "string" || value.length > MAX_ARGUMENT_CHARS) return false;
    if (CONTROL.test(value) || ADDRESS.test(value)) return false;
  }
  return entry.required.every((key) => (action.arguments[key] ?? "").trim() !== "");
}

export type Verdict =
  | { kind: "denied" | "duplicate" | "stale"; text: string }
  | { kind: "confirm" }
  | { kind: "apply"; status: "executed" | "confirmed" };

/** Whether the action may be judged before a fresh snapshot is built. */
export function precheck(action: ClientAction, handled: ReadonlySet<string>): Verdict | null {
  if (!isValidAction(action)) return { kind: "denied", text: REFUSED_TEXT };
  if (handled.has(action.call_id)) return { kind: "duplicate", text: REFUSED_TEXT };
  return null;
}

/**
 * The verdict for an action against the fresh snapshot's revision: invalid →
 * denied, handled before → duplicate, a risky action decided on another
 * screen → stale, an unconfirmed action that needs it → confirm, else apply.
 */
export function verdictOf(
  action: ClientAction,
  handled: ReadonlySet<string>,
  freshRevision: string,
  confirmed: boolean,
): Verdict {
  const early = precheck(action, handled);
  if (early) return early;
  const entry = entryOf(action.action_id)!;
  if (entry.risk !== "none" && action.context_revision !== freshRevision) return { kind: "stale", text: STALE_TEXT };
  if (entry.confirm && !confirmed) return { kind: "confirm" };
  return { kind: "apply", status: confirmed ? "confirmed" : "executed" };
}

/** The confirmation box's description of an action. */
export function confirmationText(action: ClientAction): string {
  const subject = action.arguments.subject?.trim() || "the subject";
  switch (action.action_id) {
    case "portfolio_sync":
      return "Refreshes the portfolio snapshot shown in the app. Broker connections and stored holdings are kept.";
    case "provider_recheck":
      return "Re-probes the configured data provider. No credentials move; the capability cache refreshes.";
    case "research_restart":
      return `Restarts research for ${subject} from stage 1. Existing stage findings for the current revision are discarded.`;
    case "research_redo_stage":
      return `Re-runs stage ${action.arguments.stage ?? ""} for ${subject}. Later stages may be invalidated.`;
    case "research_submit_brief":
      return `Opens the structured research brief for ${subject} for you to review and confirm.`;
    case "research_submit_input":
      return `Opens the pending research input form for ${subject}.`;
    case "report_export":
      return "Opens the report export form. Review the destination and optional delivery before saving.";
    case "chat_clear_history":
      return "Deletes the durable chat transcript. Facts and research dossiers stay.";
    default:
      return `Confirms ${action.action_id}.`;
  }
}

/** The confirmation box's argument lines, "{key}: {value}" sorted by key. */
export function argumentLines(action: ClientAction): string[] {
  return Object.keys(action.arguments)
    .sort()
    .map((key) => `${key}: ${action.arguments[key]}`);
}

export interface Receipt {
  call_id: string;
  action_id: string;
  status: "executed" | "confirmed" | "denied" | "duplicate" | "stale" | "failed";
  summary: string;
  timestamp: string;
}

export const MAX_RECEIPT_SUMMARY = 300;

export function receiptOf(action: ClientAction, status: Receipt["status"], summary: string, at: Date): Receipt {
  return {
    call_id: action.call_id,
    action_id: action.action_id,
    status,
    summary: summary.slice(0, MAX_RECEIPT_SUMMARY),
    timestamp: at.toISOString(),
  };
}
