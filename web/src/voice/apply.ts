// Applying a checked client action to the app. Each action answers its result
// line or the sentence that says why nothing was applied; the screens are
// reached through ApplyDeps so the rules stay testable without them.
import type { ClientAction } from "./actions";

export type Applied = { ok: true; text: string } | { ok: false; text: string };

export interface HoldingRow {
  symbol: string;
  name: string;
  exchange: string;
  cash: boolean;
  /** The portfolio's own key for the row. */
  key: string;
}

export interface ApplyDeps {
  /** Whether the core is connected and the main shell shown. */
  ready(): boolean;
  /** The holdings of the cached overview, else read afresh; null when none can be had. */
  holdings(): Promise<HoldingRow[] | null>;
  /** The portfolio row selected now, by key. */
  selectedHoldingKey(): string | null;
  openHolding(row: HoldingRow): void;
  navigate(target: "chat" | "portfolio" | "research" | "market" | "news" | "settings"): void;
  openSettings(pane: "connections" | "plugins"): void;
  applyFilter(target: "portfolio" | "research", value: string): void;
  /** The subject of the active research run, if one runs. */
  activeRunSubject(): string | null;
  restartResearch(subject: string): Promise<boolean>;
  refreshResearch(): void;
  recheckProviders(): Promise<void>;
  refreshPortfolio(): Promise<void>;
  /** Opens the dossier as the research desk does; answers the warning to append, or a refusal. */
  openDossier(subject: string): Promise<Applied>;
  openBrief(subject: string, lens: string): Promise<Applied>;
  openInputs(subject: string, field: string): Promise<Applied>;
  openStage(subject: string, stage: string): Promise<Applied>;
  openExport(subject: string): Promise<Applied>;
  openResult(jobId: string): Promise<Applied>;
  showChat(): void;
  /** Resolves after the next display frame. */
  nextFrame(): Promise<void>;
  /** The chat's registered clear action: null when cleared, else the sentence to show. */
  clearChat(): Promise<string | null>;
}

export const OFFLINE_TEXT = "The engine is offline. No action was applied.";
export const SECTION_MISSING_TEXT = "That section is not available.";
export const FILTER_MISSING_TEXT = "That filter is not available.";
export const NO_HOLDINGS_TEXT = "A holdings snapshot is not available. Refresh Portfolio first.";
export const CHOOSE_HOLDING_TEXT = "Choose a holding first.";
export const SEVERAL_HOLDINGS_TEXT = "Several holdings match. Select the listing in Portfolio first.";
export const HOLDING_MISSING_TEXT = "That holding is not in the saved book.";
export const RUN_ACTIVE_TEXT = "Stop the active research run before restarting a revision.";
export const RESTART_FAILED_TEXT = "The research revision could not be restarted.";
export const NOT_PERMITTED_TEXT = "That action is not permitted.";

const done = (text: string): Applied => ({ ok: true, text });
const refused = (text: string): Applied => ({ ok: false, text });

const SURFACE_TARGETS = ["chat", "portfolio", "research", "market", "news", "settings"] as const;

/**
 * The holding a spoken symbol means: an exact symbol (upper case) first, else
 * from three characters a symbol prefix or a name containing it. The row
 * selected now wins among several; otherwise exactly one row must match.
 */
export function matchHolding(rows: readonly HoldingRow[], spoken: string, selectedKey: string | null): Applied & { row?: HoldingRow } {
  const wanted = spoken.trim().toUpperCase();
  if (wanted === "") return refused(CHOOSE_HOLDING_TEXT);
  let matches = rows.filter((r) => r.symbol.toUpperCase() === wanted);
  if (matches.length === 0 && wanted.length >= 3) {
    matches = rows.filter((r) => r.symbol.toUpperCase().startsWith(wanted) || r.name.toUpperCase().includes(wanted));
  }
  const selected = matches.find((r) => r.key === selectedKey);
  const row = selected ?? (matches.length === 1 ? matches[0] : undefined);
  if (row) return { ok: true, text: "", row };
  return refused(matches.length > 1 ? SEVERAL_HOLDINGS_TEXT : HOLDING_MISSING_TEXT);
}

export async function applyAction(action: ClientAction, deps: ApplyDeps): Promise<Applied> {
  if (!deps.ready()) return refused(OFFLINE_TEXT);
  const args = action.arguments;
  const subject = (args.subject ?? "").trim();
  switch (action.action_id) {
    case "app_navigate": {
      const target = args.target!.trim().toLowerCase();
      if (target === "keys") deps.openSettings("connections");
      else if (target === "plugins") deps.openSettings("plugins");
      else if ((SURFACE_TARGETS as readonly string[]).includes(target)) deps.navigate(target as (typeof SURFACE_TARGETS)[number]);
      else return refused(SECTION_MISSING_TEXT);
      return done(`Opened ${target}.`);
    }
    case "app_open_holding": {
      const rows = await deps.holdings();
      if (!rows) return refused(NO_HOLDINGS_TEXT);
      const match = matchHolding(rows, args.symbol!, deps.selectedHoldingKey());
      if (!match.row) return refused(match.text);
      deps.openHolding(match.row);
      const where = match.row.exchange ? ` on ${match.row.exchange}` : "";
      return done(`Opened ${match.row.symbol}${where}.`);
    }
    case "app_apply_filter": {
      const target = args.target!.trim().toLowerCase();
      if (target !== "portfolio" && target !== "research") return refused(FILTER_MISSING_TEXT);
      deps.applyFilter(target, args.value!);
      return done("Applied the filter.");
    }
    case "app_open_dossier":
      return deps.openDossier(subject);
    case "research_start":
    case "research_submit_brief":
      return deps.openBrief(subject, (args.lens ?? "").trim());
    case "research_submit_input":
      return deps.openInputs(subject, (args.field ?? "").trim());
    case "research_redo_stage":
      return deps.openStage(subject, args.stage!.trim());
    case "report_export":
      return deps.openExport(subject);
    case "research_open_result":
      return deps.openResult(args.job_id!.trim());
    case "provider_recheck":
      await deps.recheckProviders();
      return done("Provider capabilities rechecked.");
    case "portfolio_sync":
      await deps.refreshPortfolio();
      return done("Portfolio snapshot refreshed.");
    case "research_restart": {
      if (deps.activeRunSubject() !== null) return refused(RUN_ACTIVE_TEXT);
      if (!(await deps.restartResearch(subject))) return refused(RESTART_FAILED_TEXT);
      deps.refreshResearch();
      return done("Started a new research revision.");
    }
    case "chat_clear_history": {
      deps.showChat();
      // The chat view registers its clear action once it is drawn.
      await deps.nextFrame();
      await deps.nextFrame();
      const refusal = await deps.clearChat();
      return refusal === null ? done("Chat history cleared.") : refused(refusal);
    }
    default:
      return refused(NOT_PERMITTED_TEXT);
  }
}
