// The market desk's run in flight, its last outcome and the "new" mark on
// its tab.
import type { GetUi, SetUi } from "./slice";

export interface MarketRun {
  id: string;
  trigger?: string;
}

export interface MarketFields {
  marketRun: MarketRun | null;
  marketOutcome: unknown;
  marketNew: boolean;
}
export interface MarketActions {
  setMarketRun(run: MarketRun | null): void;
  setMarketOutcome(outcome: unknown): void;
  setMarketNew(flag: boolean): void;
}

export const MARKET_INITIAL: MarketFields = { marketRun: null, marketOutcome: null, marketNew: false };

export const marketSlice = (set: SetUi, get: GetUi): MarketActions => ({
  setMarketRun: (marketRun) => set({ marketRun }),
  setMarketOutcome: (marketOutcome) => set({ marketOutcome }),
  setMarketNew: (flag) => {
    // The tab on screen is never marked new.
    if (flag && get().selection === "market") return;
    set({ marketNew: flag });
  },
});

export const marketSignedOut = (): Partial<MarketFields> => ({ marketRun: null, marketOutcome: null, marketNew: false });
