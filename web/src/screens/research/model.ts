// The research desk's reading of the core's dossier data: the nine stages,
// frozen and brief rules, the list's filters and badges, the audit-validity
// rule and the run panel's texts. Pure functions over the checked answers.
import type { ActiveRun } from "../../shell/store";
import type { BriefRecord, DossierRecord, StageRecord, SubjectRead } from "./api/answers";
import { idleFor, toMillis } from "../../shared/kit/format";
import type { RunSnapshot } from "./kit/runEngine";

export const STAGES = [
  ["mandate", "1 · Mandate & Identity"],
  ["industry", "2 · Industry & Position"],
  ["moat", "3 · Moat & Durability"],
  ["financials", "4 · Financial Quality"],
  ["management", "5 · Management & Governance"],
  ["valuation", "6 · Valuation"],
  ["premortem", "7 · Pre-mortem & Risks"],
  ["catalysts", "8 · Catalysts & Monitorables"],
  ["synthesis", "9 · Synthesis & Verdict"],
] as const;
export type StageKey = (typeof STAGES)[number][0];

export const stageName = (key: string): string => STAGES.find(([k]) => k === key)?.[1] ?? key;
/** The text after the middle dot: "Moat & Durability". */
export const shortStageName = (key: string): string => stageName(key).replace(/^\d+ · /, "");

export type StageState = "complete" | "gaps" | "not-started" | "pending";

export function stageStateOf(row: StageRecord | undefined): StageState {
  if (!row) return "pending";
  switch (row.status) {
    case "complete":
      return "complete";
    case "partial":
    case "abstained":
    case "insufficient_data":
      return "gaps";
    default:
      return "not-started";
  }
}

/** The nine stages in order with the core's row of each (undefined when it sent none). */
export function stageRows(read: SubjectRead | undefined): { key: StageKey; name: string; row: StageRecord | undefined; state: StageState }[] {
  const rows = read?.stages ?? [];
  return STAGES.map(([key, name]) => {
    const row = rows.find((r) => (r.key ?? r.stage_key) === key);
    return { key, name, row, state: stageStateOf(row) };
  });
}

export function isFrozen(dossier: DossierRecord | null | undefined, read?: SubjectRead): boolean {
  if (read?.frozen) return true;
  if (!dossier) return false;
  return dossier.frozen === true || (dossier.frozen_json != null && dossier.frozen_json !== false) || dossier.status === "invalidated";
}

const filled = (list: readonly (string | null | undefined)[] | null | undefined) =>
  (list ?? []).filter((f) => typeof f === "string" && f.trim() !== "").length;

export function isBriefApproved(brief: BriefRecord | null | undefined): boolean {
  if (!brief) return false;
  if (brief.approved || brief.complete || brief.overridden) return true;
  return (brief.edge_sentence ?? "").trim() !== "" && filled(brief.falsifiers) >= 3;
}

/** The brief card's summary line, shown while the card is folded too. */
export function briefSummary(brief: BriefRecord | null | undefined): string {
  if (!brief) return "No brief on file";
  return isBriefApproved(brief) ? "Filed and approved" : "Filed, not approved";
}

// ---- the dossier list ----

export const LIST_FILTERS = [
  ["all", "All"],
  ["progress", "In progress"],
  ["complete", "Complete"],
  ["attention", "Needs attention"],
] as const;
export type ListFilter = (typeof LIST_FILTERS)[number][0];

export function filterDossiers(rows: readonly DossierRecord[], query: string, filter: string): DossierRecord[] {
  const q = query.trim().toLowerCase();
  return rows.filter((d) => {
    if (q && !d.subject.toLowerCase().includes(q) && !(d.exchange ?? "").toLowerCase().includes(q)) return false;
    switch (filter) {
      case "progress":
        return d.status !== "complete";
      case "complete":
        return d.status === "complete";
      case "attention":
        return d.status === "invalidated" || d.audit_status === "failed" || (d.user_supplied_count ?? 0) > 0;
      default:
        return true;
    }
  });
}

export function badgeOf(d: DossierRecord, activeRun: ActiveRun | null): string {
  if (activeRun?.kind === "stock" && activeRun.subject === d.subject) return "Running";
  if (d.status === "complete") return "Complete";
  if (d.status === "invalidated") return "On hold";
  const n = STAGES.findIndex(([k]) => k === d.stage_cursor);
  if (n >= 0) return `Stage ${n + 1} of 9`;
  return "Not started";
}

export function summaryOf(d: DossierRecord): string {
  if (d.verdict_summary?.trim()) return d.verdict_summary.replaceAll("_", " ");
  if (d.status === "complete") return "Complete · assessment unavailable";
  return `In progress · ${d.stage_cursor || "mandate"}`;
}

export function sourceWarningsLine(warnings: readonly string[] | null | undefined): string {
  if (!warnings) return "Availability has not been read yet.";
  if (warnings.length === 0) return "No source warnings reported.";
  return `${warnings.length} source warning${warnings.length === 1 ? "" : "s"}`;
}

// ---- the audit ----

export const AUDIT_NOT_VERIFIED_TEXT =
  "The saved audit is not verified for this revision and evidence. Run Audit again when the dossier is ready.";

/** Whether the saved audit holds for the dossier's revision and evidence. */
export function isAuditValid(read: SubjectRead | undefined): boolean {
  const audit = read?.audit;
  const dossier = read?.dossier;
  if (!audit || !dossier) return false;
  if (audit.audit_status === "stale" || audit.error_code === "stale_audit_snapshot") return false;
  if (dossier.revision == null || audit.revision !== dossier.revision) return false;
  if (audit.dossier_id != null && String(audit.dossier_id) !== String(dossier.id ?? "")) return false;
  const sha = read?.audit_input_sha256;
  return typeof sha === "string" && sha !== "" && audit.input_sha256 === sha;
}

// ---- the run panel ----

export interface PanelInput {
  read: SubjectRead | undefined;
  run: RunSnapshot;
  now: number;
}

export function panelTitle({ read, run }: PanelInput): string {
  if (isFrozen(read?.dossier, read)) return "Frozen dossier";
  if (["running", "waiting", "auditing"].includes(run.state)) return "Research in progress";
  if (run.state === "stopped") return "Research stopped";
  const rows = stageRows(read);
  if (rows.some((r) => r.state === "complete" || r.state === "gaps")) return "Filed stage record";
  return "Ready to begin";
}

export function panelSubtitle({ read, run, now }: PanelInput): string {
  const rows = stageRows(read);
  const done = rows.filter((r) => r.state === "complete").length;
  const next = rows.find((r) => r.state !== "complete");
  const stage = stageName(run.stage ?? read?.dossier?.stage_cursor ?? next?.key ?? "mandate");
  if (run.state === "waiting") return "Waiting for the current turn to finish";
  if (run.state === "running" || run.state === "auditing") {
    return `${stage} · step ${run.turns || done + 1} of 10 (9 stages + audit)`;
  }
  if (!next) return "Review each stage's evidence and coverage below.";
  if (done === 0 && rows.every((r) => r.state !== "gaps")) return `Not started · next stage: ${stageName(next.key)}`;
  const updated = read?.dossier?.updated_ts;
  const idle = updated == null ? "" : ` · idle ${idleFor(now - toMillis(updated))}`;
  return `Stopped at ${stageName(next.key)}${idle}`;
}

export type PrimaryAction = "supply" | "brief" | "resume" | "start";

export function primaryAction(read: SubjectRead | undefined, run: RunSnapshot): PrimaryAction {
  if ((read?.pending_inputs ?? []).length > 0) return "supply";
  const brief = read?.brief;
  if (!isBriefApproved(brief) && filled(brief?.falsifiers) < 3) return "brief";
  if (run.stalled || stageRows(read).some((r) => r.state === "complete")) return "resume";
  return "start";
}

export const PRIMARY_LABELS: Record<PrimaryAction, string> = {
  supply: "Supply evidence",
  brief: "Complete brief",
  resume: "Resume",
  start: "Start",
};
