// The news desk's market, its update requests and the thumbnail choice; the
// market and the choice are kept across launches.
import type { SetUi, SlicePersistence } from "./slice";

export const NEWS_MARKETS = ["india", "macro", "risk"] as const;
export type NewsMarket = (typeof NEWS_MARKETS)[number];

export interface NewsFields {
  newsMarket: NewsMarket;
  newsUpdateTick: number;
  newsThumbnails: boolean;
}
export interface NewsActions {
  selectNewsMarket(market: NewsMarket): void;
  setNewsThumbnails(on: boolean): void;
  requestNewsUpdate(): void;
}

export const NEWS_INITIAL: NewsFields = { newsMarket: "india", newsUpdateTick: 0, newsThumbnails: true };

export const newsSlice = (set: SetUi): NewsActions => ({
  selectNewsMarket: (newsMarket) => set({ newsMarket }),
  setNewsThumbnails: (newsThumbnails) => set({ newsThumbnails }),
  requestNewsUpdate: () => set((s) => ({ newsUpdateTick: s.newsUpdateTick + 1 })),
});

export const newsPersistence: SlicePersistence<"newsMarket" | "newsThumbnails"> = {
  fields: ["newsMarket", "newsThumbnails"],
  read: (s) => {
    // Older builds had one "all" market; its stories are the macro desk's now.
    const market = s.newsMarket === "all" ? "macro" : s.newsMarket;
    return {
      newsMarket: NEWS_MARKETS.includes(market as NewsMarket) ? (market as NewsMarket) : NEWS_INITIAL.newsMarket,
      newsThumbnails: typeof s.newsThumbnails === "boolean" ? s.newsThumbnails : NEWS_INITIAL.newsThumbnails,
    };
  },
};
