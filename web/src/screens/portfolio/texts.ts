// The portfolio tab's user texts.
export const READ_ONLY_TEXT = "Import is read-only bookkeeping. Tarnagent never places an order.";
export const PREPARING_TEXT = "Preparing price sources…";
export const WAITING_TEXT = "Waiting for the engine…";
export const NO_HOLDINGS_TITLE = "No holdings yet";
export const NO_HOLDINGS_TEXT = "Connect a broker (read-only) or import a CSV from Options to begin.";
export const CONNECT_BROKER_TEXT = "Connect a broker";
export const NO_CASH_TEXT = "No cash balances";
export const NO_EQUITY_TEXT = "No equity holdings";
export const FOOTNOTE_TEXT = "Prices retain their source timestamps. Computed research is not personal investment advice.";
export const SELECT_ROW_TEXT = "Select a row to open its detail.";
export const UNCLASSIFIED_TITLE = "UNCLASSIFIED HOLDINGS";
export const UNCLASSIFIED_DEFAULT = "Classification unavailable";
export const NO_BASIS_TEXT = "no cost basis on file";
export const NEEDS_BASIS_TEXT = "needs a cost basis";
export const ACTIVITY_FAILED_TEXT = "Couldn't reach the Tarn Agent core.";
export const ACTIVITY_EMPTY_TEXT = "Sync trade history from a connected broker to see your transaction timeline here.";
export const LOAD_OLDER_TEXT = "Load older activity";
export const savedPrices = (reason: string) => `Showing saved prices. ${reason}`;
