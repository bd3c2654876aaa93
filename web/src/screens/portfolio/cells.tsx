// The ledger's cells: which columns a density shows, their headers, and how a
// holding fills each one. Numbers missing from the book show as a dash.
import { indian, istDateTime, signedPercent, toSeconds } from "../../shared/kit/format";
import { segmentPaths, segments } from "./chart";
import { Unit } from "../../shared/kit/Unit";
import { COLUMNS, type ColumnId, type Density, type DossierMark, trendMove } from "./model";
import type { Holding } from "./api/schemas";

export const num = (v: number | null | undefined, digits = 2) => (typeof v === "number" && Number.isFinite(v) ? indian(v, digits) : "—");
export const pct = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? signedPercent(v, 2) : "—");

export function Sparkline({ values, label }: { values: readonly number[]; label: string }) {
  const points = values.map((close, i) => ({ t: i + 1, close }));
  const [d] = segmentPaths(segments(points, false), 96, 24);
  if (!d) return <span className="muted">—</span>;
  return (
    <svg className="spark" viewBox="0 0 96 24" width="96" height="24" role="img" aria-label={label}>
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.5" />
    </svg>
  );
}

export function visibleColumns(density: Density): ColumnId[] {
  switch (density) {
    case "wide":
      return ["holding", "qty", "price", "trend", "market_value", "gain", "day", "share", "as_of"];
    case "medium":
      return ["holding", "price", "trend", "market_value", "gain", "day"];
    case "compact":
      return ["holding", "price", "trend", "market_value"];
    default:
      return ["holding", "price", "market_value"];
  }
}

export function headerLabel(id: ColumnId, density: Density, trend: string): string {
  switch (id) {
    case "holding":
      return "HOLDING";
    case "qty":
      return "QTY × AVG COST";
    case "price":
      return density === "medium" || density === "wide" ? "PRICE" : "PRICE / DAY";
    case "trend":
      return trend;
    case "market_value":
      return density === "medium" || density === "wide" ? "VALUE" : "VALUE / GAIN";
    case "gain":
      return "GAIN / LOSS";
    case "day":
      return "DAY";
    default:
      return (COLUMNS.find((c) => c.id === id)?.label ?? id).toUpperCase();
  }
}

/** A cell's content: the holding's symbol with its marks, else one value kept whole. */
export function cell(h: Holding, id: ColumnId, density: Density, mark: DossierMark | undefined): React.ReactNode {
  return id === "holding" ? value(h, id, density, mark) : <Unit>{value(h, id, density, mark)}</Unit>;
}

function value(h: Holding, id: ColumnId, density: Density, mark: DossierMark | undefined): React.ReactNode {
  switch (id) {
    case "holding":
      return (
        <>
          <strong><bdi>{h.symbol}</bdi></strong>
          {density !== "tight" && density !== "compact" && h.exchange ? <span className="muted"> {h.exchange}</span> : null}
          {mark && (
            <>
              {" "}
              <Unit className="portfolio__mark">{mark.state}</Unit>
            </>
          )}
        </>
      );
    case "qty":
      return `${num(h.qty, 4)} × ${num(h.avg_cost)}`;
    case "price":
      return density === "medium" || density === "wide" ? num(h.price) : `${num(h.price)} / ${pct(h.day_change_pct)}`;
    case "trend": {
      const move = trendMove(h);
      return (
        <>
          <Sparkline values={h.sparkline ?? []} label={`${h.symbol} trend`} /> {pct(move)}
        </>
      );
    }
    case "market_value":
      return density === "medium" || density === "wide" ? num(h.market_value) : `${num(h.market_value)} / ${num(h.gain)}`;
    case "gain":
      return `${num(h.gain)} (${pct(h.gain_pct)})`;
    case "day":
      return pct(h.day_change_pct);
    case "share":
      return typeof h.allocation_pct === "number" ? `${indian(h.allocation_pct, 1, 1)}%` : "—";
    case "as_of":
      return istDateTime(toSeconds(h.price_as_of));
    default:
      return null;
  }
}
