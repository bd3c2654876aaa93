// Whether the market option of the desk toolbar shows its lock: the market-move
// clock's phase in the state entry the watcher keeps. Read from the cache only,
// so the toolbar never asks the core itself.
import type { QueryClient } from "@tanstack/react-query";
import { useCallback, useSyncExternalStore } from "react";
import { obj } from "./read";
import { MARKET_KEYS } from "./watcher";

export const marketLocked = (client: QueryClient): boolean =>
  obj(obj(client.getQueryData(MARKET_KEYS.state))?.clock)?.phase === "locked";

export function useMarketLocked(client: QueryClient): boolean {
  const subscribe = useCallback((changed: () => void) => client.getQueryCache().subscribe(changed), [client]);
  return useSyncExternalStore(subscribe, () => marketLocked(client));
}
