// The index tape: the overview's indices with the session state in IST,
// each index's level and its move against the previous settlement.
import { indian, istTime, signed, signedPercent, toSeconds } from "../../shared/kit/format";
import { inIndianSession } from "./model";
import type { IndexQuote } from "./api/schemas";

export const TAPE_NOTE =
  "NSE · BSE via your Zerodha Kite feed. Day move is measured against the previous settlement; the line is the live tape since this screen opened. Select an index for its full chart.";
export const DAY_MOVE_PENDING = "day move pending";

const levelOf = (q: IndexQuote) => q.price ?? q.value ?? null;

/** "+12.50 · +0.46%" against the previous close, or "day move pending" without one. */
export function indexMove(q: IndexQuote): string {
  const level = levelOf(q);
  if (typeof level !== "number" || typeof q.prev_close !== "number" || !(q.prev_close > 0)) return DAY_MOVE_PENDING;
  const points = level - q.prev_close;
  return `${signed(points, 2)} · ${signedPercent((points / q.prev_close) * 100, 2)}`;
}

export function IndexTape({ indices, onChart }: { indices: readonly IndexQuote[]; onChart(q: IndexQuote): void }) {
  if (indices.length === 0) return null;
  const times = indices.map((q) => toSeconds(q.as_of ?? q.ts)).filter((t): t is number => t !== null);
  const newest = times.length ? Math.max(...times) : null;
  const open = inIndianSession(Date.now());
  const when = newest === null ? "" : istTime(newest);
  return (
    <section className="portfolio__tape" aria-label="MARKETS">
      <strong>MARKETS</strong>{" "}
      <span data-tip={open ? `Market open, updated ${when}` : `Market closed, last value ${when}`}>
        <span aria-hidden="true">●</span> {open ? "Open" : "Closed"} · {when}
      </span>
      <ul>
        {indices.map((q) => (
          <li key={q.id ?? q.spec ?? q.label ?? ""}>
            <button type="button" onClick={() => onChart(q)}>
              <strong>{q.label ?? q.id}</strong> {typeof levelOf(q) === "number" ? indian(levelOf(q) as number, 2) : "—"} <span className="muted">{indexMove(q)}</span>
            </button>
          </li>
        ))}
      </ul>
      <p className="muted">{TAPE_NOTE}</p>
    </section>
  );
}
