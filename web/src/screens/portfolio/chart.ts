// The chart's numbers: points from the core's answer, the live price tacked
// on, the vertical range, the split into line segments at long gaps, and the
// words read to assistive technology. Drawing is ours (SVG), one path per
// segment.
import { toSeconds } from "../../shared/kit/format";
import type { ChartAnswer } from "./api/schemas";

export interface Point {
  t: number;
  close: number;
}

export const RANGES = [
  { id: "1D", days: 1 },
  { id: "1W", days: 7 },
  { id: "1M", days: 30 },
  { id: "3M", days: 90 },
  { id: "6M", days: 180 },
  { id: "1Y", days: 365 },
] as const;
export type RangeId = (typeof RANGES)[number]["id"];
export const CHART_FAILED_TEXT = "The price provider could not refresh this history.";

type RawPoint = NonNullable<ChartAnswer["points"]>[number];

export function readPoints(raw: readonly RawPoint[] | null | undefined): Point[] {
  const out: Point[] = [];
  for (const p of raw ?? []) {
    const t = toSeconds(p.ts ?? p.t ?? p.time);
    const close = p.close ?? p.c ?? p.value;
    if (t !== null && t > 0 && typeof close === "number" && Number.isFinite(close)) out.push({ t, close });
  }
  return out;
}

const sameSeries = (a: Point[], b: Point[]) => a.length === b.length && a.every((p, i) => p.t === b[i]?.t && p.close === b[i]?.close);

/** The absolute series and the percent series of an answer. */
export function chartSeries(answer: ChartAnswer): { absolute: Point[]; percent: Point[] } {
  const absolute = readPoints(answer.points);
  const normalized = readPoints(answer.normalized_points);
  if (answer.normalized === true && normalized.length && !sameSeries(absolute, normalized)) {
    return { absolute, percent: normalized };
  }
  return { absolute, percent: percentOf(absolute) };
}

/** A series as its change in percent from its first close; empty without a usable first close. */
function percentOf(points: readonly Point[]): Point[] {
  const first = points[0]?.close ?? 0;
  return first ? points.map((p) => ({ t: p.t, close: (p.close / first - 1) * 100 })) : [];
}

/** The benchmark's series in percent from its first close. */
export const benchmarkPercent = (answer: ChartAnswer): Point[] => percentOf(readPoints(answer.benchmark?.points));

export interface LivePrice {
  price: number | null | undefined;
  currency: string;
  live: boolean;
  asOf: number | null | undefined;
}

/** For 1D and 1W, the holding's live price in the chart's currency, newer than the last point, ends the series. */
export function appendLive(points: Point[], range: RangeId, chartCurrency: string, live: LivePrice): Point[] {
  if (range !== "1D" && range !== "1W") return points;
  const t = toSeconds(live.asOf);
  const last = points[points.length - 1];
  if (!live.live || typeof live.price !== "number" || !Number.isFinite(live.price) || t === null) return points;
  if (chartCurrency.toUpperCase() !== live.currency.toUpperCase() || (last && t <= last.t)) return points;
  return [...points, { t, close: live.price }];
}

/** The drawn value range: a margin of max(6% of the span, 0.1% of the top, 0.01) on each side. */
export function valueRange(values: readonly number[]): { low: number; high: number } {
  if (values.length === 0) return { low: 0, high: 1 };
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const margin = Math.max((hi - lo) * 0.06, Math.abs(hi) * 0.001, 0.01);
  return { low: lo - margin, high: hi + margin };
}

/** Splits an intraday series where the gap to the next point exceeds 8 times the median gap. */
export function segments(points: readonly Point[], intraday: boolean): Point[][] {
  if (points.length < 3 || !intraday) return points.length ? [[...points]] : [];
  const gaps = points.slice(1).map((p, i) => p.t - (points[i] as Point).t).sort((a, b) => a - b);
  const mid = Math.floor(gaps.length / 2);
  const median = gaps.length % 2 ? (gaps[mid] as number) : ((gaps[mid - 1] as number) + (gaps[mid] as number)) / 2;
  const out: Point[][] = [[points[0] as Point]];
  for (let i = 1; i < points.length; i += 1) {
    const p = points[i] as Point;
    if (median > 0 && p.t - (points[i - 1] as Point).t > 8 * median) out.push([p]);
    else (out[out.length - 1] as Point[]).push(p);
  }
  return out;
}

export function chartSummary(points: readonly Point[]): string {
  if (points.length === 0) return "No points";
  const first = points[0] as Point;
  const last = points[points.length - 1] as Point;
  const way = last.close >= first.close ? "up" : "down";
  return `${points.length} points, ${way} from ${first.close.toFixed(2)} to ${last.close.toFixed(2)}`;
}

export function barWords(interval: string | null | undefined): string {
  switch ((interval ?? "").toLowerCase()) {
    case "5m":
    case "5min":
    case "5minute":
      return "5-minute bars";
    case "30m":
    case "30min":
    case "30minute":
      return "30-minute bars";
    case "1d":
    case "day":
    case "daily":
      return "daily bars";
    default:
      return `${interval || "unknown"} bars`;
  }
}

/** The time span and value range that one or more drawn series share. */
export interface Frame {
  t0: number;
  t1: number;
  low: number;
  high: number;
}

/** The frame of the given series; `alsoInRange` widens the value range (a reference line drawn on the same scale). */
export function frameOf(series: readonly (readonly Point[])[], alsoInRange: readonly number[] = []): Frame {
  const all = series.flat();
  const times = all.map((p) => p.t);
  const { low, high } = valueRange([...all.map((p) => p.close), ...alsoInRange]);
  return { t0: times.length ? Math.min(...times) : 0, t1: times.length ? Math.max(...times) : 0, low, high };
}

/** The vertical position of a value inside a drawing of the given height. */
export const yOf = (value: number, frame: Frame, height: number) => height - ((value - frame.low) / (frame.high - frame.low)) * height;

/**
 * One SVG path per segment, x by time and y by value inside width × height,
 * on the given frame (by default the segments' own).
 */
export function segmentPaths(parts: readonly Point[][], width: number, height: number, frame: Frame = frameOf(parts)): string[] {
  if (parts.every((seg) => seg.length === 0)) return [];
  const { t0, t1 } = frame;
  const x = (t: number) => (t1 > t0 ? ((t - t0) / (t1 - t0)) * width : width / 2);
  return parts.map((seg) => seg.map((p, i) => `${i ? "L" : "M"}${x(p.t).toFixed(1)},${yOf(p.close, frame, height).toFixed(1)}`).join(" "));
}
