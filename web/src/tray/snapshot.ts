// The tray mirror: the snapshot the main page publishes for the tray menu,
// built from the store and the portfolio overview, and its publisher, which
// sends a changed snapshot 2 s after the last change.
import type { ActiveRun, Conn, CoreState, Phase } from "../shell/store";

export interface DayMove {
  currency: string;
  pct: number;
  valued: number;
}
export interface MarketLine {
  label: string;
  pct: number | null;
  price: number | null;
  prev_close: number | null;
  sparkline: number[];
}
export interface MirrorSnapshot {
  conn: Conn | "exhausted";
  signed_in: boolean;
  loaded: boolean;
  day_moves: DayMove[];
  research: { subject: string; step: number } | null;
  markets: MarketLine[];
}

export interface SnapshotInput {
  conn: Conn;
  coreState: CoreState | null;
  phase: Phase;
  activeRun: ActiveRun | null;
  overview: unknown;
}

const EPSILON = 2 ** -52;
type Row = Record<string, unknown>;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const rows = (v: unknown): Row[] => (Array.isArray(v) ? v.filter((r): r is Row => !!r && typeof r === "object") : []);

export function dayMoves(holdings: unknown): DayMove[] {
  const groups = new Map<string, { weighted: number; valued: number }>();
  for (const h of rows(holdings)) {
    if (h.asset_class === "cash" || !finite(h.day_change_pct) || !finite(h.market_value)) continue;
    const currency = text(h.price_currency) ?? text(h.currency) ?? "";
    const g = groups.get(currency) ?? { weighted: 0, valued: 0 };
    g.weighted += h.market_value * h.day_change_pct;
    g.valued += h.market_value;
    groups.set(currency, g);
  }
  return [...groups]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([currency, g]) => ({
      currency,
      // Never a division by zero or by a negative worth: a currency that is
      // net short or worth nothing divides by the epsilon, so a move it made
      // still shows by its sign rather than as a flat 0.00%.
      pct: g.weighted / Math.max(g.valued, EPSILON),
      valued: g.valued,
    }));
}

export function buildSnapshot(input: SnapshotInput): MirrorSnapshot {
  const overview = input.overview && typeof input.overview === "object" ? (input.overview as Row) : null;
  const markets = rows(overview?.indices)
    .slice(0, 3)
    .map((m) => ({
      label: text(m.label) ?? text(m.spec) ?? text(m.id) ?? "",
      pct: finite(m.day_change_pct) ? m.day_change_pct : null,
      price: finite(m.price) ? m.price : null,
      prev_close: finite(m.prev_close) ? m.prev_close : null,
      sparkline: Array.isArray(m.sparkline) ? m.sparkline.filter(finite) : [],
    }));
  return {
    conn: input.coreState === "restart-exhausted" ? "exhausted" : input.conn,
    signed_in: input.phase === "shell" || input.phase === "setup" || input.phase === "onboarding",
    loaded: overview !== null,
    day_moves: dayMoves(overview?.holdings),
    research: input.activeRun ? { subject: input.activeRun.subject, step: input.activeRun.turns } : null,
    markets,
  };
}

export const MIRROR_DELAY_MS = 2000;

/** Sends each changed snapshot once it stood still for 2 s; failures are ignored. */
export function createMirrorPublisher(send: (snapshot: MirrorSnapshot) => Promise<unknown>) {
  let lastText: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    update(snapshot: MirrorSnapshot) {
      const json = JSON.stringify(snapshot);
      if (json === lastText) return;
      lastText = json;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        send(snapshot).catch(() => {});
      }, MIRROR_DELAY_MS);
    },
    stop() {
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}
