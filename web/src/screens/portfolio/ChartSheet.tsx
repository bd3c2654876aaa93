// The chart of a holding or an index: ranges 1D to 1Y, the absolute or the
// percent series beside the benchmark's, each line one SVG path per segment
// and named in a legend.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { Dialog, DialogButtons } from "../../shared/parts";
import {
  appendLive,
  barWords,
  CHART_FAILED_TEXT,
  chartSeries,
  chartSummary,
  type LivePrice,
  RANGES,
  type RangeId,
  benchmarkPercent,
  frameOf,
  type Point,
  segmentPaths,
  segments,
  yOf,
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

/** One drawn line: the subject's own, or the benchmark's beside it. */
interface Line {
  name: string;
  points: Point[];
  benchmark: boolean;
}

const lastClose = (points: readonly Point[]) => (points[points.length - 1] as Point).close;

async function readChart(subject: ChartSubject, range: RangeId) {
  const days = String(RANGES.find((r) => r.id === range)?.days ?? 1);
  return readChartFor(subject, days, CHART_FAILED_TEXT);
}

export function ChartSheet({ subject, onClose }: { subject: ChartSubject; onClose(): void }) {
  const [range, setRange] = useState<RangeId>("1D");
  const [versus, setVersus] = useState(false);
  const intraday = range === "1D" || range === "1W";
  const chart = useQuery({
    queryKey: ["portfolio", "chart", subject.symbol, subject.exchange ?? "", range],
    queryFn: () => readChart(subject, range),
    retry: retryOnce,
    refetchInterval: intraday ? () => (inIndianSession(Date.now()) ? 15_000 : 60_000) : false,
    meta: { background: true },
  });
  const data = chart.data;
  const series = data ? chartSeries(data) : null;
  const absolute = series && subject.live ? appendLive(series.absolute, range, data?.currency ?? "", subject.live) : (series?.absolute ?? []);
  const shownPoints = versus ? (series?.percent ?? []) : absolute;
  const benchmarkLabel = data?.benchmark?.label || data?.benchmark?.symbol || data?.benchmark?.ticker || "Benchmark";
  // Against the benchmark both series are drawn in percent on one scale.
  const lines: Line[] = [{ name: subject.symbol, points: shownPoints, benchmark: false }];
  if (versus && data) lines.push({ name: benchmarkLabel, points: benchmarkPercent(data), benchmark: true });
  const drawn = lines.filter((l) => l.points.length > 0);
  const prevClose = !versus && range === "1D" && typeof data?.prev_close === "number" ? data.prev_close : null;
  const frame = frameOf(
    drawn.map((l) => l.points),
    prevClose === null ? [] : [prevClose],
  );
  const reference = prevClose !== null && shownPoints.length ? yOf(prevClose, frame, HEIGHT) : null;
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
            {drawn.map((l) => (
              <g key={String(l.benchmark)} data-series={l.benchmark ? "benchmark" : "subject"} className={l.benchmark ? "portfolio__line--benchmark" : undefined}>
                {segmentPaths(segments(l.points, intraday), WIDTH, HEIGHT, frame).map((d, i) => (
                  <path key={i} d={d} fill="none" stroke="currentColor" strokeWidth="1.5" />
                ))}
              </g>
            ))}
          </svg>
          {versus && (
            <ul className="portfolio__legend" aria-label="Lines">
              {drawn.map((l) => (
                <li key={String(l.benchmark)} className={l.benchmark ? "portfolio__line--benchmark" : undefined}>
                  <span className="portfolio__swatch" aria-hidden="true" />
                  {l.name} {signedPercent(lastClose(l.points), 2)}
                </li>
              ))}
            </ul>
          )}
          <figcaption className="muted">{barWords(data?.interval)}</figcaption>
        </figure>
      )}
      <DialogButtons onCancel={onClose} cancelLabel="Close">
        {null}
      </DialogButtons>
    </Dialog>
  );
}
