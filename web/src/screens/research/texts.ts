// The research desk's fixed user texts that more than one view shows.
export const OFFLINE_TEXT = "Engine offline. Saved dossiers stay readable; runs resume when it reconnects.";
export const NO_DOSSIER_TITLE = "No dossier for this subject yet";
export const NO_DOSSIER_HINT = "Open one to seed the nine stages.";
export const FROZEN_TEXT = "On hold — a red-flag event happened after this research.";
export const FROZEN_BANNER_DEFAULT = "A red-flag event was detected after this verdict was computed.";
export const NO_BRIEF_TEXT =
  "No decision brief. Stage 1 will not start until you say what you know that the price does not, and three things that would prove you wrong.";
export const LITE_TEXT =
  "Lite Path — six of the nine stages were run; industry, management and catalysts were deliberately skipped. The required margin of safety is 10 points higher and confidence is capped at 60%. Run the full path before treating this as conviction.";
export const PRESCREEN_UNCOMPUTED_DEFAULT = "Some fast-kill checks could not be computed.";
export const SUPPLY_DATA_TOOLTIP = "Inspect and answer this dossier’s evidence requests (Alt+Ctrl+I)";
export const STOP_TOOLTIP = "Finish the current stage, then stop";

export const prescreenFailedText = (reasons: string, overridden: boolean) =>
  overridden
    ? `Fast-kill screen failed — opened anyway. ${reasons}. The checks stand as computed.`
    : `Fast-kill screen failed. ${reasons}. The nine-stage gauntlet was not run.`;
