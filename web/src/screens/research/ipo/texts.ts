// The IPO pages' fixed user texts.
export const DISCOVER_FAILED_TEXT = "Discovery failed.";
export const NO_MATCH_TITLE = "No verified match";
export const NO_MATCH_TEXT = "Try the issuer's full legal name. No IPO was created from an ambiguous or empty result.";
export const OPEN_WORKSPACE_FAILED_TEXT = "The IPO workspace could not be opened.";
export const CURRENT_LOADING_TEXT = "Reading current public issues";
export const CURRENT_EMPTY_TEXT = "No issue is open or announced right now. Closed issues are never listed here.";
export const SAVED_LOADING_TEXT = "Loading IPO dossiers";
export const SAVED_EMPTY_TITLE = "No saved IPOs";
export const SAVED_EMPTY_TEXT = "Search for an announced or filed issue above. Opening a verified candidate creates its IPO workspace.";
export const SELECT_IPO_TITLE = "Select an IPO";
export const SELECT_IPO_TEXT = "Find an issue or open a saved one from the list.";

export const LOADING_WORKSPACE_TEXT = "Loading IPO workspace";
export const UNAVAILABLE_TITLE = "IPO unavailable";
export const UNAVAILABLE_TEXT = "The offering could not be found in the local IPO registry. Return to IPO search or retry the read.";
export const RESEARCH_ONLY_TEXT = "Research-only analysis. It does not provide a Subscribe/Skip instruction or place an order.";
export const SETTLING_TEXT = "Finishing the last state change…";
export const OTHER_IPO_TEXT = "Another IPO analysis is running. The core analyses one thing at a time.";
export const stockRunningText = (subject: string) =>
  `${subject} research is running. The core analyses one thing at a time — wait for it, or press Stop on its Research page.`;
export const STALLED_NOTICE = "Stalled — the analysis stopped filing stages. Press Run Analysis to resume.";
export const WAITING_TURN_TEXT = "Waiting for the current model turn";
export const RESTART_TITLE = "Restart IPO analysis?";
export const RESTART_TEXT = "Starts a new dossier revision at stage 1. The prior revision remains stored.";
export const REFRESH_FAILED_TEXT = "The IPO state could not be refreshed.";
export const RESTART_FAILED_TEXT = "The IPO analysis could not be restarted.";
export const ACTION_BUSY_TEXT = "The core is busy with another turn. Try again once it finishes.";

export const NO_FINANCIALS_TEXT = "No verified financial rows have been extracted yet.";
export const FINANCIAL_BASIS_TEXT = "YoY / interim periods stay on their disclosed basis";
export const NO_DRIVERS_TEXT =
  "No verified operating, exceptional, FX, inflation, policy-beneficiary, or one-time driver attribution has been filed yet.";
export const DEMAND_NOTE = "Exchange-reported demand is a market signal, not evidence of business quality.";
export const NO_SUBSCRIPTION_TEXT = "No official subscription snapshot is available.";
export const GMP_TITLE = "Unofficial grey market — not an exchange market";
export const GMP_WARNING =
  "GMP, Kostak and subject-to-sauda quotes are unregulated observations from third parties. They may be stale, unverifiable or manipulated. They are excluded from fundamentals and valuation.";
export const NO_GMP_TEXT = "No reviewed GMP provider observation is available. This is an explicit abstention, not a zero premium.";
export const NO_VERIFICATION_TEXT = "Verification not recorded";
