// The chart of a holding or an index: ranges 1D to 1Y, the absolute or the
// percent series against the benchmark, drawn as one SVG path per segment.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { Dialog } from "../../shared/parts";
import {
  appendLive,
  barWords,
  CHART_FAILED_TEXT,
  chartSeries,
  chartSummary,
  type LivePrice,
  RANGES,
  type RangeId,
  segmentPaths,
  segments,
  valueRange,
} from "./chart";
import { indian, istDateTime, signedPercent } from "../../shared/kit/format";
import { inIndianSession } from "./model";
import { readChart as readChartFor, retryOnce } from "./api/reads";

export interface ChartSubject {
  symbol: string;
  exchange?: string | null;
  venue?: string | null;
  currency?: string | null;
  kind: "INDEX" | "EQUITY";
  live?: LivePrice;
  hero?: Hero;
}

/** The chart's head: the price, its day change and move, and when live, its time. */
export interface Hero {
  price: number | null;
  dayPct: number | null;
  /** "{+|−}{amount} today", or null when it cannot be computed. */
  move: string | null;
  live: boolean;
  /** Unix seconds of the price, when known. */
  asOf: number | null;
}

function HeroLine({ hero }: { hero: Hero }) {
  return (
    <div className="portfolio__hero" aria-label="Price">
      <strong>{typeof hero.price === "number" && Number.isFinite(hero.price) ? indian(hero.price, 2, 2) : "—"}</strong>
      {typeof hero.dayPct === "number" && Number.isFinite(hero.dayPct) && <span>{signedPercent(hero.dayPct, 2)}</span>}
      {hero.move && <span>{hero.move}</span>}
      {hero.live && <span className="muted">{hero.asOf !== null ? istDateTime(hero.asOf) : "Live"}</span>}
    </div>
  );
}

const WIDTH = 640;
const HEIGHT = 240;

async function readChart(subject: ChartSubject, range: RangeId) {
  const days = String(RANGES.find((r) => r.id === range)?.days ?? 1);
  return readChartFor(subject, days, CHART_FAILED_TEXT);
}

export function ChartSheet({ subject, onClose }: { subject: ChartSubject; onClose(): void }) {
  const [range, setRange] = useState<RangeId>("1D");
  const [versus, setVersus] = useState(false);
  const refreshing = range === "1D" || range === "1W";
  const chart = useQuery({
    queryKey: ["portfolio", "chart", subject.symbol, subject.exchange ?? "", range],
    queryFn: () => readChart(subject, range),
    retry: retryOnce,
    refetchInterval: refreshing ? () => (inIndianSession(Date.now()) ? 15_000 : 60_000) : false,
    meta: { background: true },
  });
  const data = chart.data;
  const series = data ? chartSeries(data) : null;
  const absolute = series && subject.live ? appendLive(series.absolute, range, data?.currency ?? "", subject.live) : (series?.absolute ?? []);
  const shownPoints = versus ? (series?.percent ?? []) : absolute;
  const parts = segments(shownPoints, range === "1D" || range === "1W");
  const benchmarkLabel = data?.benchmark?.label || data?.benchmark?.symbol || data?.benchmark?.ticker || "Benchmark";
  const prevClose = !versus && range === "1D" && typeof data?.prev_close === "number" ? data.prev_close : null;
  const paths = segmentPaths(parts, WIDTH, HEIGHT, prevClose === null ? [] : [prevClose]);
  let reference: number | null = null;
  if (prevClose !== null && shownPoints.length) {
    const { low, high } = valueRange([...shownPoints.map((p) => p.close), prevClose]);
    reference = HEIGHT - ((prevClose - low) / (high - low)) * HEIGHT;
  }
  return (
    <Dialog title={subject.symbol} onClose={onClose} wide>
      <p className="muted">{[subject.venue?.toUpperCase(), subject.exchange, subject.kind].filter(Boolean).join(" · ")}</p>
      {subject.hero && <HeroLine hero={subject.hero} />}
      <div className="segmented" role="group" aria-label="Chart range">
        {RANGES.map((r) => (
          <button key={r.id} type="button" aria-pressed={range === r.id} onClick={() => setRange(r.id)}>
            {r.id}
          </button>
        ))}
      </div>
      <label>
        <input type="checkbox" checked={versus} onChange={(e) => setVersus(e.target.checked)} /> {benchmarkLabel}
      </label>
      {chart.isError ? (
        <p role="alert">{chart.error instanceof Error ? chart.error.message : CHART_FAILED_TEXT}</p>
      ) : chart.isPending ? (
        <p className="muted">Loading chart…</p>
      ) : (
        <figure className="portfolio__chart">
          <svg viewBox={`0 0 ${WIDTH} ${HEIGHT}`} width="100%" role="img" aria-label={chartSummary(shownPoints)}>
            {reference !== null && <line x1="0" x2={WIDTH} y1={reference} y2={reference} stroke="currentColor" strokeDasharray="4 4" opacity="0.5" />}
            {paths.map((d, i) => (
              <path key={i} d={d} fill="none" stroke="currentColor" strokeWidth="1.5" />
            ))}
          </svg>
          <figcaption className="muted">{barWords(data?.interval)}</figcaption>
        </figure>
      )}
    </Dialog>
  );
}
