// The portfolio tab's reads. The overview is the one cache entry the tab,
// the tray snapshot and the other surfaces share, so its poll is never
// multiplied: one observer here sets the cadence, and a timed refetch joins
// a read still in flight instead of starting a second one.
import { type QueryClient, useQuery, useQueryClient } from "@tanstack/react-query";
import { BridgeError, callChecked } from "../../../shell/bridge";
import { useUi } from "../../../shell/store";
import { MANUAL_REVIEW_KEY, PORTFOLIO_ROOT_KEY } from "../../../shared/manualReview/api";
import { joinWarnings, overviewInterval, syncVenues } from "../model";
import { activitySchema, bookStateSchema, chartSchema, overviewSchema, syncActivitySchema } from "./schemas";

export const PORTFOLIO_KEYS = {
  all: PORTFOLIO_ROOT_KEY,
  overview: ["portfolio", "overview"],
  activity: ["portfolio", "activity"],
  state: ["portfolio", "state"],
  review: MANUAL_REVIEW_KEY,
} as const;

/** One retry, and none for a busy core. */
export const retryOnce = (failures: number, error: unknown) => !(error instanceof BridgeError && error.busy) && failures < 1;

export async function readOverview() {
  return (await callChecked(overviewSchema, "portfolio.overview")).data;
}

/**
 * The overview while the tab is shown and the core connected: every second in
 * the Indian session, else every 30 s. Once an answer is held the refetches
 * are marked background so the status chip stays quiet.
 */
export function useOverview(shown: boolean) {
  const connected = useUi((s) => s.conn === "connected");
  const queryClient = useQueryClient();
  const held = queryClient.getQueryData(PORTFOLIO_KEYS.overview) !== undefined;
  return useQuery({
    queryKey: PORTFOLIO_KEYS.overview,
    queryFn: readOverview,
    enabled: shown && connected,
    retry: retryOnce,
    staleTime: 0,
    refetchOnWindowFocus: false,
    refetchInterval: shown && connected ? () => overviewInterval(Date.now()) : false,
    refetchIntervalInBackground: true,
    meta: held ? { background: true } : undefined,
    select: (data) => overviewSchema.parse(data),
  });
}

export const ACTIVITY_LIMIT = "100";

export async function readActivity(offset: number) {
  return (await callChecked(activitySchema, "portfolio.activity", { query: { limit: ACTIVITY_LIMIT, offset: String(offset) } })).data
    .transactions ?? [];
}

/** A refusing venue's line when it gave no reason. */
export const ACTIVITY_SYNC_REFUSED = "the venue refused to sync its activity.";

/** How long Activity Sync trusts a read of the book's venues. */
export const BOOK_STATE_KEPT_MS = 60_000;

/**
 * Activity Sync: the venues of the book (read at most once a minute; a
 * failed read gives none), one portfolio.syncActivity each except "manual"
 * (a failing venue is skipped), answering their warnings on one line.
 */
export async function syncActivity(queryClient: QueryClient): Promise<string> {
  let venues: string[] = [];
  try {
    const state = await queryClient.fetchQuery({
      queryKey: PORTFOLIO_KEYS.state,
      queryFn: async () => (await callChecked(bookStateSchema, "portfolio.state")).data,
      staleTime: BOOK_STATE_KEPT_MS,
      retry: false,
    });
    venues = syncVenues(state);
  } catch {
    venues = [];
  }
  const warnings: string[] = [];
  for (const venue of venues) {
    try {
      const { data } = await callChecked(syncActivitySchema, "portfolio.syncActivity", { body: { venue } });
      warnings.push(...(data.warnings ?? []), ...(data.warning ? [data.warning] : []));
      // A venue that answers but refuses did not sync: its own words go on the line, never a silent success.
      if (data.ok === false) warnings.push(`${venue}: ${data.error || data.detail || ACTIVITY_SYNC_REFUSED}`);
    } catch {
      // One venue failing does not stop the others.
    }
  }
  return joinWarnings(warnings);
}

/** A price history over the given days, with the benchmark beside it; a refusal fails with its text, else the given one. */
export async function readChart(
  subject: { symbol: string; exchange?: string | null; venue?: string | null; currency?: string | null },
  days: string,
  failedText: string,
) {
  const query: Record<string, string> = { range: days, benchmark: "1", symbol: subject.symbol };
  if (subject.exchange) query.exchange = subject.exchange;
  if (subject.venue) query.venue = subject.venue;
  if (subject.currency) query.currency = subject.currency;
  const { data } = await callChecked(chartSchema, "market.chart", { query });
  if (data.ok === false) throw new Error(data.error || data.detail || failedText);
  return data;
}
