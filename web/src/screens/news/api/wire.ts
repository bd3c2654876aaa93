// The wire's reads. Each market's gather sits under its own cache key; only
// the selected market is gathered on the timer, and only while the screen is
// shown, the window visible and the core connected. Timed gathers of a market
// that already has stories are marked background so the status chip stays
// quiet; a first gather and a forced one are not.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { callChecked } from "../../../shell/bridge";
import { useUi, type NewsMarket } from "../../../shell/store";
import { createPoller, type Poller } from "../../../shared/kit/poll";
import { GatherAnswer, NewsState } from "../answers";
import { GATHER_FAILED } from "../texts";

export const NEWS_KEYS = {
  wire: (market: NewsMarket) => ["news", "wire", market] as const,
  state: ["news", "state"] as const,
};

export const GATHER_EVERY_MS = 30_000;
export const STATE_EVERY_MS = 60_000;
export const STATE_KEPT_MS = 30_000;

/**
 * One gather. It takes no abort signal on purpose: a market's gather that is
 * in flight when another market is chosen finishes and fills its own cache.
 */
export async function gather(market: NewsMarket, silent: boolean): Promise<GatherAnswer> {
  const body = { market, silent, lookback_hours: 24, topics: [], max_items: 25 };
  const { data } = await callChecked(GatherAnswer, "news.gather", { body });
  // A refused gather fails the read, so the cache keeps the last stories.
  if (data.ok === false) throw new Error(GATHER_FAILED);
  return data;
}

export const readNewsState = async (signal?: AbortSignal) =>
  (await callChecked(NewsState, "news.state", { signal })).data;

// Each market's last failure, kept for the page's life.
const failures = new Map<NewsMarket, string>();
const failureListeners = new Set<() => void>();
function setFailure(market: NewsMarket, text: string | null): void {
  if (text === null) failures.delete(market);
  else failures.set(market, text);
  for (const listener of failureListeners) listener();
}
const subscribeFailures = (listener: () => void) => {
  failureListeners.add(listener);
  return () => failureListeners.delete(listener);
};

/** Forgets every market's failure (a fresh page). */
export function clearWireFailures(): void {
  failures.clear();
  for (const listener of failureListeners) listener();
}

const failureText = (reason: unknown) =>
  reason instanceof Error && reason.message.trim() !== "" ? reason.message : GATHER_FAILED;

/** Whether the page is visible, following visibilitychange. */
export function useDocumentVisible(): boolean {
  return useSyncExternalStore(
    (listener) => {
      document.addEventListener("visibilitychange", listener);
      return () => document.removeEventListener("visibilitychange", listener);
    },
    () => document.visibilityState !== "hidden",
  );
}

function runGather(client: QueryClient, market: NewsMarket, silent: boolean): Promise<GatherAnswer> {
  const background = silent && client.getQueryData(NEWS_KEYS.wire(market)) !== undefined;
  return client.fetchQuery({
    queryKey: NEWS_KEYS.wire(market),
    queryFn: () => gather(market, silent),
    meta: { background },
    staleTime: 0,
    retry: false,
  });
}

export interface Wire {
  answer: GatherAnswer | undefined;
  error: string | null;
  /** A gather of the selected market is running. */
  fetching: boolean;
  /** A forced gather is running. */
  forcing: boolean;
  state: NewsState | undefined;
  /** Forces a gather of the selected market; answers whether one started. */
  force(): boolean;
}

export function useWire(market: NewsMarket, shown: boolean): Wire {
  const client = useQueryClient();
  const connected = useUi((s) => s.conn === "connected");
  const visible = useDocumentVisible();
  const active = shown && visible && connected;
  const [forcing, setForcing] = useState(false);
  const silentNext = useRef(true);
  const poller = useRef<Poller | null>(null);

  // The observer writes its options onto the query at each render, so it
  // carries the same background mark the gathers set.
  const background = !forcing && client.getQueryData(NEWS_KEYS.wire(market)) !== undefined;
  const wire = useQuery({
    queryKey: NEWS_KEYS.wire(market),
    queryFn: () => gather(market, true),
    meta: { background },
    enabled: false,
    staleTime: Infinity,
    retry: false,
  });
  const state = useQuery({
    queryKey: NEWS_KEYS.state,
    queryFn: ({ signal }) => readNewsState(signal),
    enabled: active,
    staleTime: STATE_KEPT_MS,
    refetchInterval: STATE_EVERY_MS,
    refetchOnWindowFocus: false,
    retry: false,
  });
  const error = useSyncExternalStore(subscribeFailures, () => failures.get(market) ?? null);

  useEffect(() => {
    if (!active) return;
    const p = createPoller(async () => {
      const silent = silentNext.current;
      silentNext.current = true;
      if (!silent) setFailure(market, null);
      try {
        await runGather(client, market, silent);
        setFailure(market, null);
      } catch (reason) {
        setFailure(market, failureText(reason));
      } finally {
        if (!silent) {
          setForcing(false);
          void client.invalidateQueries({ queryKey: NEWS_KEYS.state });
        }
      }
    }, GATHER_EVERY_MS);
    poller.current = p;
    p.start();
    return () => {
      p.stop();
      if (poller.current === p) poller.current = null;
      setForcing(false);
    };
  }, [active, market, client]);

  const fetching = wire.fetchStatus === "fetching";
  const force = useCallback(() => {
    const p = poller.current;
    if (!p || !connected || client.isFetching({ queryKey: NEWS_KEYS.wire(market) }) > 0) return false;
    silentNext.current = false;
    setForcing(true);
    p.poke();
    return true;
  }, [client, connected, market]);

  return { answer: wire.data, error, fetching, forcing, state: state.data, force };
}
