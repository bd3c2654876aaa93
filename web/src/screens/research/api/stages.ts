// Where a stock dossier stands among its nine stages, for the surfaces
// outside the desk that show a run's progress.
import { STAGES } from "../model";
import type { SubjectRead } from "./answers";

export const STOCK_STAGE_COUNT = STAGES.length;

/** The 1-based place of the dossier's current stage, all nine once complete, 0 when unknown. */
export function stagePosition(read: SubjectRead | undefined): number {
  const dossier = read?.dossier;
  if (!dossier) return 0;
  if (dossier.status === "complete") return STOCK_STAGE_COUNT;
  return STAGES.findIndex(([key]) => key === dossier.stage_cursor) + 1;
}
