// Where a holding or an index leads: the chart sheet's subject and the
// research dossier.
import { ui } from "../../shell/store";
import { toSeconds } from "../../shared/kit/format";
import type { ChartSubject } from "./ChartSheet";
import { heroMove, isLive } from "./model";
import type { Holding, IndexQuote } from "./api/schemas";

export function chartSubjectOf(h: Holding): ChartSubject {
  return {
    symbol: h.chart_ticker || h.symbol,
    exchange: h.exchange,
    venue: h.venue,
    currency: h.chart_currency || h.price_currency || h.currency,
    kind: "EQUITY",
    live: { price: h.price, currency: (h.price_currency || h.currency || "").toUpperCase(), live: isLive(h), asOf: h.price_as_of },
    hero: { price: h.price ?? null, dayPct: h.day_change_pct ?? null, move: heroMove(h.price, h.day_change_pct, false), live: isLive(h), asOf: toSeconds(h.price_as_of) },
  };
}

/** An index's chart subject: its level and its move in points against the previous close. */
export function indexSubject(q: IndexQuote): ChartSubject {
  const level = q.price ?? q.value ?? null;
  const derived = typeof level === "number" && typeof q.prev_close === "number" && q.prev_close > 0 ? (level / q.prev_close - 1) * 100 : null;
  const dayPct = q.day_change_pct ?? q.change_pct ?? derived;
  return {
    symbol: q.label ?? q.id ?? "",
    currency: q.currency,
    kind: "INDEX",
    hero: { price: level, dayPct, move: heroMove(level, dayPct, true, q.prev_close), live: false, asOf: toSeconds(q.as_of ?? q.ts) },
  };
}

export function openDossierFor(h: Holding) {
  ui().setPendingNavigation({ screen: "research", symbol: h.symbol, exchange: h.exchange ?? null });
  ui().select("research");
}
