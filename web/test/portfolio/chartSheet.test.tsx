import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChartSheet } from "../../src/screens/portfolio/ChartSheet";
import { INITIAL, useUi } from "../../src/shell/store";
import { installFakeHost } from "../../test-support/host";

// The drawing's own box (its viewBox).
const WIDTH = 640;
const HEIGHT = 240;

const at = (seconds: number, close: number) => ({ ts: seconds * 1000, close });
// The holding traded from 10:00 to 10:20 above its previous close; the
// benchmark's day began earlier and ran later.
const answer = {
  ok: true,
  currency: "INR",
  interval: "5m",
  prev_close: 90,
  points: [at(1_800_000_000, 100), at(1_800_000_300, 104), at(1_800_000_600, 102), at(1_800_000_900, 108), at(1_800_001_200, 110)],
  benchmark: { label: "NIFTY 50", points: [at(1_799_998_800, 24000), at(1_799_999_700, 24100), at(1_800_000_600, 23900), at(1_800_001_800, 24300), at(1_800_003_000, 24250)] },
};

beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_004_000_000 });
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected" });
  installFakeHost({ handlers: { core_request: () => [200, answer] } });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** Every x,y a path of the series visits. */
function coordinates(series: string): [number, number][] {
  const paths = [...document.querySelectorAll(`g[data-series='${series}'] path`)].map((p) => p.getAttribute("d") ?? "");
  return paths.flatMap((d) => [...d.matchAll(/[ML](-?[\d.]+),(-?[\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])] as [number, number]));
}

const inside = ([x, y]: [number, number]) => x >= 0 && x <= WIDTH && y >= 0 && y <= HEIGHT;

describe("the chart's shared frame", () => {
  it.each([
    ["the holding alone, against its previous close", false, ["subject"]],
    ["beside the benchmark, which spans a longer day", true, ["subject", "benchmark"]],
  ] as const)("%s: every line and the reference stay inside the drawing", async (row, versus, series) => {
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <ChartSheet subject={{ symbol: "RELIANCE", exchange: "NSE", kind: "EQUITY" }} onClose={() => {}} />
      </QueryClientProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(10));
    if (versus) fireEvent.click(screen.getByRole("checkbox", { name: "NIFTY 50" }));
    for (const name of series) {
      const points = coordinates(name);
      expect(points.length, `${row}: ${name} drawn`).toBeGreaterThan(0);
      expect(points.filter((p) => !inside(p)), `${row}: ${name} outside the drawing`).toEqual([]);
    }
    const reference = document.querySelector("svg line");
    if (versus) {
      expect(reference, `${row}: no previous close in percent`).toBeNull();
    } else {
      const y = Number(reference?.getAttribute("y1"));
      expect(y >= 0 && y <= HEIGHT, `${row}: the previous close at y ${y}`).toBe(true);
    }
  });
});
