// The New research picker's logic: holdings below two characters, a
// listing search 300 ms after typing stops (only the latest answer counts),
// row ids and a highlight that keeps its row across list changes.
import { callChecked } from "../../shell/bridge";
import { type HoldingRow, SearchAnswer, refusalText } from "./api/answers";

export const SEARCH_DELAY_MS = 300;
export const SEARCH_UNREACHABLE_TEXT = "The listing search is unreachable.";
export const PICKER_LEDE =
  "Pick the listing — the exchange is filed with the symbol, so price, position and valuation all find it. Opening is free; nothing runs until you press Start.";

export interface PickerRow {
  id: string;
  symbol: string;
  name: string;
  exchange: string | null;
  detail: string;
}

/** Equity holdings, one row per upper-cased symbol and exchange. */
export function holdingRows(holdings: readonly HoldingRow[] | null | undefined): PickerRow[] {
  const seen = new Set<string>();
  const rows: PickerRow[] = [];
  for (const h of holdings ?? []) {
    if (h.asset_class !== "equity") continue;
    const symbol = h.symbol.trim().toUpperCase();
    const exchange = h.exchange?.trim().toUpperCase() || null;
    const key = `${symbol}|${exchange ?? ""}`;
    if (symbol === "" || seen.has(key)) continue;
    seen.add(key);
    rows.push({ id: key, symbol, name: h.name ?? "", exchange, detail: h.venue ? `held · ${h.venue}` : "held" });
  }
  return rows;
}

export interface SearchResultRow {
  symbol: string;
  name?: string | null;
  exchange?: string | null;
  yahoo_symbol?: string | null;
}

export function resultRows(results: readonly SearchResultRow[]): PickerRow[] {
  return results.map((r) => ({
    id: r.yahoo_symbol || `${r.symbol}|${r.exchange ?? ""}`,
    symbol: r.symbol,
    name: r.name ?? "",
    exchange: r.exchange ?? null,
    detail: r.exchange ?? "",
  }));
}

/** The highlight after the rows changed: the same id when still listed, else the first row. */
export function keepHighlight(previous: string | null, rows: readonly PickerRow[]): string | null {
  if (previous !== null && rows.some((r) => r.id === previous)) return previous;
  return rows[0]?.id ?? null;
}

/** The highlight moved by Up (-1) or Down (+1), clamped to the list. */
export function moveHighlight(current: string | null, rows: readonly PickerRow[], step: number): string | null {
  if (rows.length === 0) return null;
  const at = rows.findIndex((r) => r.id === current);
  if (at < 0) return rows[0]?.id ?? null;
  return rows[Math.min(rows.length - 1, Math.max(0, at + step))]?.id ?? null;
}

export type SearchState =
  | { kind: "holdings" }
  | { kind: "typing"; text: string }
  | { kind: "results"; text: string; rows: PickerRow[] }
  | { kind: "failed"; text: string; reason: string };

/**
 * The picker's search: every change of the text restarts the timer; only
 * the latest request's answer is used.
 */
export function createListingSearch(onState: (state: SearchState) => void) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let latest = 0;
  let controller: AbortController | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    controller?.abort();
    controller = null;
  };
  return {
    type(raw: string) {
      const text = raw.trim();
      cancel();
      const ticket = ++latest;
      if (text.length < 2) {
        onState({ kind: "holdings" });
        return;
      }
      onState({ kind: "typing", text });
      timer = setTimeout(() => {
        timer = null;
        const own = new AbortController();
        controller = own;
        callChecked(SearchAnswer, "market.search", { query: { q: text, limit: "8" }, signal: own.signal })
          .then(({ data }) => {
            if (ticket !== latest) return;
            if (data.ok !== true) onState({ kind: "failed", text, reason: refusalText(data, SEARCH_UNREACHABLE_TEXT) });
            else onState({ kind: "results", text, rows: resultRows(data.results ?? []) });
          })
          .catch((reason: unknown) => {
            if (ticket !== latest) return;
            onState({ kind: "failed", text, reason: reason instanceof Error ? reason.message : SEARCH_UNREACHABLE_TEXT });
          });
      }, SEARCH_DELAY_MS);
    },
    dispose() {
      latest += 1;
      cancel();
    },
  };
}
