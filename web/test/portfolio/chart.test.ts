import { describe, expect, it } from "vitest";
import { appendLive, barWords, chartSeries, chartSummary, readPoints, segmentPaths, segments, valueRange, type Point } from "../../src/screens/portfolio/chart";

const pts = (...pairs: [number, number][]): Point[] => pairs.map(([t, close]) => ({ t, close }));

describe("chart points", () => {
  it("keeps positive times and finite closes, milliseconds read as seconds", () => {
    const got = readPoints([
      { ts: 1_700_000_000_000, close: 10 },
      { t: 1_700_000_060, c: 11 },
      { ts: 0, close: 12 },
      { ts: 1_700_000_120, close: null },
    ]);
    expect(got).toEqual(pts([1_700_000_000, 10], [1_700_000_060, 11]));
  });

  const rows: [name: string, answer: Parameters<typeof chartSeries>[0], percent: number[]][] = [
    ["computed from the first close", { points: [{ ts: 1, close: 100 }, { ts: 2, close: 110 }] }, [0, 10]],
    [
      "normalized series used as given",
      { normalized: true, points: [{ ts: 1, close: 100 }, { ts: 2, close: 110 }], normalized_points: [{ ts: 1, close: 0 }, { ts: 2, close: 9.5 }] },
      [0, 9.5],
    ],
    [
      "normalized but the same as raw is computed",
      { normalized: true, points: [{ ts: 1, close: 100 }, { ts: 2, close: 120 }], normalized_points: [{ ts: 1, close: 100 }, { ts: 2, close: 120 }] },
      [0, 20],
    ],
  ];
  it.each(rows)("percent: %s", (name, answer, want) => {
    expect(chartSeries(answer).percent.map((p) => Math.round(p.close * 100) / 100), name).toEqual(want);
  });
});

describe("the live price", () => {
  const series = pts([100, 10], [200, 11]);
  const live = { price: 12, currency: "INR", live: true, asOf: 300 };
  const rows: [name: string, range: "1D" | "1W" | "1M", currency: string, change: Partial<typeof live>, appended: boolean][] = [
    ["appended on 1D", "1D", "INR", {}, true],
    ["appended on 1W, currency case ignored", "1W", "inr", {}, true],
    ["not on 1M", "1M", "INR", {}, false],
    ["not in another currency", "1D", "USD", {}, false],
    ["not when the price is not live", "1D", "INR", { live: false }, false],
    ["not when it is not newer", "1D", "INR", { asOf: 200 }, false],
    ["milliseconds compared as seconds", "1D", "INR", { asOf: 300_000_000_000_000 }, true],
  ];
  it.each(rows)("%s", (name, range, currency, change, appended) => {
    const got = appendLive(series, range, currency, { ...live, ...change });
    expect(got.length, name).toBe(appended ? 3 : 2);
    if (appended) expect(got[2]?.close, name).toBe(12);
  });
});

describe("drawing numbers", () => {
  const marginRows: [name: string, values: number[], margin: number][] = [
    ["6% of the span", [100, 200], 6],
    ["0.1% of the top when flat", [5000, 5000], 5],
    ["at least 0.01", [1, 1], 0.01],
  ];
  it.each(marginRows)("margin: %s", (name, values, margin) => {
    const r = valueRange(values);
    expect(Math.min(...values) - r.low, name).toBeCloseTo(margin);
    expect(r.high - Math.max(...values), name).toBeCloseTo(margin);
  });

  it("splits intraday series where a gap exceeds 8 times the median gap", () => {
    const minute = pts([0, 1], [60, 1], [120, 1], [180, 1], [180 + 8 * 60, 1], [180 + 8 * 60 + 481, 1], [180 + 8 * 60 + 541, 1]);
    const parts = segments(minute, true);
    // 480 s is exactly 8× the 60 s median: no split; 481 s is beyond it.
    expect(parts.map((s) => s.length)).toEqual([5, 2]);
    expect(segments(minute, false)).toHaveLength(1);
    const paths = segmentPaths(parts, 100, 50);
    expect(paths).toHaveLength(2);
    expect(paths.every((d) => d.startsWith("M"))).toBe(true);
  });

  it("summarises for assistive technology", () => {
    expect(chartSummary(pts([1, 10], [2, 9], [3, 12.345]))).toBe("3 points, up from 10.00 to 12.35");
    expect(chartSummary(pts([1, 10], [2, 9.5]))).toBe("2 points, down from 10.00 to 9.50");
    const words: [string, string][] = [
      ["5m", "5-minute bars"],
      ["30m", "30-minute bars"],
      ["1d", "daily bars"],
      ["1h", "1h bars"],
    ];
    for (const [interval, want] of words) expect(barWords(interval), interval).toBe(want);
  });
});
