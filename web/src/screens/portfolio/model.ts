// The portfolio tab's rules, kept free of React so tables can pin them: the
// session clock, price provenance, per-currency totals, the ledger's sort,
// density and trend move, and the activity list's merge and grouping.
import { idleFor, indian, istDate, istDateTime, toSeconds } from "../../shared/kit/format";
import { rowKey, type Section, sectionOf } from "./api/holdings";
import type { Holding, Transaction } from "./api/schemas";

const IST_OFFSET_MS = 330 * 60 * 1000;
const SESSION_OPEN_MIN = 9 * 60 + 15;
const SESSION_CLOSE_MIN = 15 * 60 + 30;
export const SESSION_POLL_MS = 1_000;
export const OFF_SESSION_POLL_MS = 30_000;
const STALE_AFTER_S = 345_600;

/** Monday to Friday, 09:15 to 15:30 inclusive (to the minute), India Standard Time; holidays are unknown. */
export function inIndianSession(nowMs: number): boolean {
  const ist = new Date(nowMs + IST_OFFSET_MS);
  const day = ist.getUTCDay();
  if (day === 0 || day === 6) return false;
  const minute = ist.getUTCHours() * 60 + ist.getUTCMinutes();
  return minute >= SESSION_OPEN_MIN && minute <= SESSION_CLOSE_MIN;
}

/** How long after one overview read the next one starts. */
export function overviewInterval(nowMs: number): number {
  return inIndianSession(nowMs) ? SESSION_POLL_MS : OFF_SESSION_POLL_MS;
}


const finite = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);

export function isLive(h: Holding): boolean {
  const source = (h.price_source ?? "").toLowerCase();
  return source === "live" || source === "spot";
}

// The row identity and section are the api door's; the tab's rules take them from here too.
export { rowKey, type Section, sectionOf };

// ---- price provenance ----

export type ProvenanceState = "NOT PRICED" | "RECORDED BALANCES" | "LIVE" | "PARTLY LIVE" | "STALE PRICES" | "STORED / LAST CLOSE";

export interface Provenance {
  state: ProvenanceState;
  priced: number;
  total: number;
  live: number;
  sources: string[];
  /** Unix seconds of the oldest price, or null. */
  oldest: number | null;
  /** "oldest price {date · age}", or null without a price time. */
  oldestText: string | null;
}

export function provenance(rows: readonly Holding[], nowMs: number): Provenance {
  const priced = rows.filter((h) => finite(h.price) || finite(h.market_value));
  const live = priced.filter(isLive);
  const times = priced.map((h) => toSeconds(h.price_as_of)).filter((t): t is number => t !== null && t > 0);
  const oldest = times.length ? Math.min(...times) : null;
  const sources = [...new Set(priced.map((h) => (h.price_source ?? "").toLowerCase()).filter(Boolean))];
  const tooOld = oldest !== null && nowMs / 1000 - oldest > STALE_AFTER_S;
  let state: ProvenanceState;
  if (priced.length === 0) state = "NOT PRICED";
  else if (rows.every((h) => sectionOf(h) === "cash")) state = "RECORDED BALANCES";
  else if (live.length === priced.length) state = tooOld ? "STALE PRICES" : "LIVE";
  else if (live.length > 0) state = "PARTLY LIVE";
  else state = inIndianSession(nowMs) || tooOld ? "STALE PRICES" : "STORED / LAST CLOSE";
  const oldestText = oldest === null ? null : `oldest price ${istDateTime(oldest)} · ${idleFor(nowMs - oldest * 1000)} ago`;
  return { state, priced: priced.length, total: rows.length, live: live.length, sources, oldest, oldestText };
}

// ---- per-currency totals ----

export const NO_CURRENCY = "—";
export const NO_CONVERSION_TEXT = "Totals stay in their own currencies; no currency conversion is applied.";
export const CURRENCY_WITHHELD_TEXT = "Currency unavailable; total withheld.";
export const GAIN_NEEDS_BASIS_TEXT = "Gain needs a cost basis in this currency.";
const ALLOCATION_SHOWN = 5;

export function currencyOf(h: Holding): string {
  const c = (h.price_currency || h.currency || "").trim().toUpperCase();
  return c || NO_CURRENCY;
}

export interface CurrencyTotal {
  currency: string;
  count: number;
  valued: number;
  /** Null when not every holding is valued or the currency is unknown. */
  marketValue: number | null;
  invested: number | null;
  gain: number | null;
  gainPct: number | null;
  dayMove: number | null;
  dayPct: number | null;
  dayCovered: number;
  /** Why a figure is withheld, when one is. */
  notes: string[];
  allocation: { label: string; value: number; share: number }[];
}

function orderCurrencies(a: string, b: string): number {
  if (a === b) return 0;
  if (a === "INR") return -1;
  if (b === "INR") return 1;
  return a < b ? -1 : 1;
}

export function currencyTotals(rows: readonly Holding[], label = "holdings"): CurrencyTotal[] {
  const groups = new Map<string, Holding[]>();
  for (const h of rows) {
    const c = currencyOf(h);
    groups.set(c, [...(groups.get(c) ?? []), h]);
  }
  return [...groups.keys()].sort(orderCurrencies).map((currency) => {
    const list = groups.get(currency) ?? [];
    const notes: string[] = [];
    const valuedRows = list.filter((h) => finite(h.market_value));
    const sum = valuedRows.reduce((s, h) => s + (h.market_value as number), 0);
    const allValued = valuedRows.length === list.length;
    let marketValue: number | null = sum;
    if (currency === NO_CURRENCY) {
      marketValue = null;
      notes.push(CURRENCY_WITHHELD_TEXT);
    } else if (!allValued) {
      marketValue = null;
      notes.push(`${valuedRows.length} of ${list.length} ${label} valued; total unavailable.`);
    }
    const based = list.filter((h) => h.has_cost_basis === true && finite(h.cost));
    const invested = based.length ? based.reduce((s, h) => s + (h.cost as number), 0) : null;
    let gain: number | null = null;
    let gainPct: number | null = null;
    if (based.length === list.length && allValued && invested !== null && invested >= 0) {
      gain = sum - invested;
      gainPct = invested > 0 ? (gain / invested) * 100 : null;
    } else if (based.length === 0) {
      notes.push(GAIN_NEEDS_BASIS_TEXT);
    } else if (based.length !== list.length) {
      notes.push(`Cost basis covers ${based.length} of ${list.length} holdings; gain unavailable.`);
    }
    let move = 0;
    let previous = 0;
    let covered = 0;
    for (const h of list) {
      if (!finite(h.market_value) || !finite(h.day_change_pct) || h.day_change_pct <= -100) continue;
      const prev = h.market_value / (1 + h.day_change_pct / 100);
      move += h.market_value - prev;
      previous += prev;
      covered += 1;
    }
    const bySymbol = new Map<string, number>();
    // Holdings of no known currency have no total to take shares of.
    for (const h of currency === NO_CURRENCY ? [] : list) {
      if (!finite(h.market_value) || h.market_value <= 0) continue;
      bySymbol.set(h.symbol, (bySymbol.get(h.symbol) ?? 0) + h.market_value);
    }
    const ranked = [...bySymbol.entries()].sort((a, b) => b[1] - a[1]);
    const positive = ranked.reduce((s, [, v]) => s + v, 0);
    const shown = ranked.slice(0, ALLOCATION_SHOWN).map(([label, value]) => ({ label, value }));
    const rest = ranked.slice(ALLOCATION_SHOWN).reduce((s, [, v]) => s + v, 0);
    if (rest > 0) shown.push({ label: "Other", value: rest });
    return {
      currency,
      count: list.length,
      valued: valuedRows.length,
      marketValue,
      invested,
      gain,
      gainPct,
      dayMove: covered ? move : null,
      dayPct: covered && previous !== 0 ? (move / previous) * 100 : null,
      dayCovered: covered,
      notes,
      allocation: shown.map((a) => ({ ...a, share: positive > 0 ? (a.value / positive) * 100 : 0 })),
    };
  });
}

// ---- the ledger ----

/** The previous close implied by the price and the day change; none at -100% or below. */
export function previousClose(h: Holding): number | null {
  return finite(h.price) && finite(h.day_change_pct) && h.day_change_pct > -100 ? h.price / (1 + h.day_change_pct / 100) : null;
}

/** The move of a row's series: against the previous close for today's tape, else its first point. */
export function trendMove(h: Holding): number | null {
  const series = (h.sparkline ?? []).filter(Number.isFinite);
  if (series.length === 0) return null;
  let baseline: number | null = series[0] ?? null;
  if (h.spark_span === "tape") {
    baseline = previousClose(h);
  }
  const last = series[series.length - 1] as number;
  if (baseline === null || !(baseline > 0)) return null;
  return ((last - baseline) / baseline) * 100;
}

export const COLUMNS = [
  { id: "holding", label: "Holding" },
  { id: "qty", label: "Quantity" },
  { id: "avg_cost", label: "Average cost" },
  { id: "price", label: "Price" },
  { id: "trend", label: "Trend move" },
  { id: "market_value", label: "Market value" },
  { id: "gain", label: "Gain / loss" },
  { id: "day", label: "Day change" },
  { id: "share", label: "Share of book" },
  { id: "as_of", label: "Price as of" },
] as const;
export type ColumnId = (typeof COLUMNS)[number]["id"];
export interface LedgerSort {
  id: ColumnId;
  order: "forward" | "reverse";
}
export const DEFAULT_SORT: LedgerSort = { id: "holding", order: "forward" };

function sortValue(h: Holding, id: ColumnId): number {
  const n = (v: number | null | undefined) => (finite(v) ? v : Number.NEGATIVE_INFINITY);
  switch (id) {
    case "qty":
      return finite(h.qty) ? h.qty : 0;
    case "avg_cost":
      return n(h.avg_cost);
    case "price":
      return n(h.price);
    case "trend":
      return n(trendMove(h));
    case "market_value":
      return n(h.market_value);
    case "gain":
      return n(h.gain);
    case "day":
      return n(h.day_change_pct);
    case "share":
      return n(h.allocation_pct);
    case "as_of":
      return n(toSeconds(h.price_as_of));
    default:
      return 0;
  }
}

export function sortHoldings(rows: readonly Holding[], sort: LedgerSort): Holding[] {
  const sign = sort.order === "forward" ? 1 : -1;
  const compare = (a: Holding, b: Holding): number => {
    if (sort.id === "holding") return a.symbol < b.symbol ? -1 : a.symbol > b.symbol ? 1 : 0;
    const x = sortValue(a, sort.id);
    const y = sortValue(b, sort.id);
    return x === y ? 0 : x < y ? -1 : 1;
  };
  return [...rows].sort((a, b) => sign * compare(a, b));
}

/** A header click: the active column flips, a new one starts ascending for "Holding" and descending otherwise. */
export function toggleSort(current: LedgerSort, id: ColumnId): LedgerSort {
  if (current.id === id) return { id, order: current.order === "forward" ? "reverse" : "forward" };
  return { id, order: id === "holding" ? "forward" : "reverse" };
}

export function filterHoldings(rows: readonly Holding[], query: string): Holding[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...rows];
  return rows.filter((h) => [h.symbol, h.exchange, h.venue, h.name].some((f) => (f ?? "").toLowerCase().includes(q)));
}

export type Density = "wide" | "medium" | "compact" | "tight";

export function densityFor(width: number, zoom: number): Density {
  const z = zoom > 0 ? zoom : 1;
  if (width >= 1060 * z) return "wide";
  if (width >= 890 * z) return "medium";
  if (width >= 520 * z) return "compact";
  return "tight";
}

export function trendLabel(rows: readonly Holding[]): string {
  if (rows.length && rows.every((h) => h.spark_span === "tape")) return "TAPE";
  if (rows.length && rows.every((h) => h.spark_span === "daily")) return "30D";
  return "TREND";
}

// ---- activity ----

export const ACTIVITY_PAGE = 100;

/** Appends older rows whose id is not already held. */
export function mergeOlder(held: readonly Transaction[], older: readonly Transaction[]): Transaction[] {
  const seen = new Set(held.map((t) => String(t.id)));
  const out = [...held];
  for (const t of older) {
    const id = String(t.id);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(t);
  }
  return out;
}

export interface ActivityGroup {
  day: string;
  rows: Transaction[];
}

const txTime = (t: Transaction) => toSeconds(t.executed_ts ?? t.ts) ?? 0;

/** Groups by the IST day of execution, newest day first. */
export function groupActivity(rows: readonly Transaction[]): ActivityGroup[] {
  const sorted = [...rows].sort((a, b) => txTime(b) - txTime(a));
  const groups: ActivityGroup[] = [];
  for (const t of sorted) {
    const day = istDate(txTime(t)) || "Undated";
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.rows.push(t);
    else groups.push({ day, rows: [t] });
  }
  return groups;
}

export function tradeLine(t: Transaction): string {
  const sign = (t.side ?? "").toLowerCase() === "buy" ? "+" : "−";
  const qty = finite(t.qty) ? indian(t.qty, 4) : "?";
  const price = finite(t.price) ? indian(t.price, 2, 2) : "?";
  return `${sign}${qty} @ ${price}`;
}

/** Venues to sync: every venue of the book except the manual one. */
export function syncVenues(state: unknown): string[] {
  const venues = new Set<string>();
  const raw = (state as { venues?: unknown; accounts?: unknown } | null) ?? null;
  const holdings = (raw as { holdings?: unknown } | null)?.holdings;
  const list = Array.isArray(raw?.venues)
    ? raw.venues
    : Array.isArray(raw?.accounts)
      ? raw.accounts
      : Array.isArray(holdings)
        ? holdings
        : [];
  for (const v of list) {
    const name = typeof v === "string" ? v : typeof (v as { venue?: unknown })?.venue === "string" ? (v as { venue: string }).venue : "";
    if (name && name.toLowerCase() !== "manual") venues.add(name);
  }
  return [...venues];
}

/** The warnings of the venues' syncs, joined for one line; empty ones are left out. */
export const joinWarnings = (warnings: readonly string[]): string => warnings.filter((w) => w.trim() !== "").join(" · ");

// ---- dossier marks ----

export interface DossierMark {
  subject: string;
  state: string;
}

/** The state a holding's dossier is shown with. */
export function dossierState(d: { status?: string | null; freshness?: { state?: string | null } | null }): string {
  if (d.status === "invalidated") return "on hold";
  if (d.status !== "complete") return "in progress";
  switch (d.freshness?.state) {
    case "out_of_date":
      return "complete · out of date";
    case "new_since_filed":
      return "complete · news since";
    default:
      return "complete";
  }
}

/** Dossiers by upper-case subject, for marking the holdings that have one. */
export function dossierMarks(
  dossiers: readonly { subject?: string | null; status?: string | null; freshness?: { state?: string | null } | null }[],
): Map<string, DossierMark> {
  const marks = new Map<string, DossierMark>();
  for (const d of dossiers) {
    const subject = (d.subject ?? "").trim();
    if (subject) marks.set(subject.toUpperCase(), { subject, state: dossierState(d) });
  }
  return marks;
}

// ---- the chart hero ----

/**
 * "{+|−}{amount} today" (in points for an index) against the previous close:
 * the one given, else the one the day change implies.
 */
export function heroMove(
  price: number | null | undefined,
  dayPct: number | null | undefined,
  index: boolean,
  prevClose?: number | null,
): string | null {
  if (!finite(price)) return null;
  let move: number;
  if (finite(prevClose) && prevClose > 0) move = price - prevClose;
  else if (finite(dayPct) && dayPct > -100) move = price - price / (1 + dayPct / 100);
  else return null;
  const sign = move < 0 ? "−" : "+";
  return `${sign}${indian(Math.abs(move), 2, 2)}${index ? " points" : ""} today`;
}
