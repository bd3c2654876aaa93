// The market tab's reads and writes. Starting or stopping a run reads the
// tab's state afresh when the write settles, refused or not: a refused start
// may still have changed the day's run count.
import { type QueryClient, useMutation, useQueryClient } from "@tanstack/react-query";
import { callChecked } from "../../../shell/bridge";
import { CancelAnswer, MarketState, ProgressAnswer, ReportAnswer, RunAnswer } from "../answers";
import { readReportAnswer } from "../model";
import type { Obj } from "./read";
import { MARKET_KEYS } from "./watcher";

export const readMarketState = async () => (await callChecked(MarketState, "marketMove.state")).data as Obj;

/** A run's events after the given sequence number. */
export const readProgress = async (id: string, after: number) =>
  (await callChecked(ProgressAnswer, "marketMove.progress", { query: { id, after: String(after) } })).data;

export const readMarketReport = async () => readReportAnswer((await callChecked(ReportAnswer, "marketMove.report")).data);

/** Reads the tab's state again, whatever is cached; a failure leaves the cached state. */
export const rereadMarketState = (client: QueryClient): void =>
  void client.fetchQuery({ queryKey: MARKET_KEYS.state, queryFn: readMarketState, staleTime: 0, retry: false }).catch(() => {});

export function useRunMarketMove() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async () => (await callChecked(RunAnswer, "marketMove.run", { body: { trigger: "manual" } })).data,
    onSettled: () => rereadMarketState(client),
  });
}

export function useCancelMarketMove() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async (id: unknown) => (await callChecked(CancelAnswer, "marketMove.cancel", { body: { id } })).data,
    onSettled: () => rereadMarketState(client),
  });
}
