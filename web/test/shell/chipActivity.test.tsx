import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Palette } from "../../src/palette/Palette";
import { useOverview } from "../../src/screens/portfolio/api/reads";
import { INITIAL, useUi } from "../../src/shell/store";
import { StatusChip } from "../../src/status/StatusChip";
import { TrayMirror } from "../../src/tray/TrayMirror";
import { installFakeHost } from "../../test-support/host";

// Outside the Indian session the portfolio tab reads the overview every 30 s.
const SUNDAY_NOON_UTC = Date.UTC(2026, 11, 13, 12, 0);
const POLL_MS = 30_000;

beforeEach(() => {
  vi.useFakeTimers({ now: SUNDAY_NOON_UTC });
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", coreState: "ready" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function PortfolioTab() {
  useOverview(true);
  return null;
}

/** The fake core answers each overview read only when told to. */
function heldCore() {
  const waiting: Array<() => void> = [];
  installFakeHost({
    handlers: {
      core_request: (args: { operation: string }) =>
        args.operation === "portfolio.overview" ? new Promise((resolve) => waiting.push(() => resolve([200, { as_of: 1, count: 0, holdings: [] }]))) : [200, {}],
      tray_mirror_set: () => null,
    },
  });
  return {
    answerAll: async () => {
      await act(async () => {
        for (const answer of waiting.splice(0)) answer();
        // The cache tells its observers on a zero timer, after the answer's promises.
        await vi.advanceTimersByTimeAsync(10);
      });
    },
    asked: () => waiting.length,
  };
}

/** The chip's headline now, without the one sliding out. */
const headline = () => document.querySelector(".chip__headline > span:not(.chip__leaving)")?.textContent ?? "";

describe("the status chip and timed reads of the portfolio", () => {
  // Every other surface that reads the same overview entry beside the tab.
  const rows: Array<[string, ReactNode]> = [
    ["the tab alone", null],
    ["with the tray mirror", <TrayMirror key="tray" />],
    ["with the palette open", <Palette key="palette" />],
  ];

  it.each(rows)("%s: the first read is activity, the timed refetch is not", async (row, beside) => {
    if (beside !== null && row.includes("palette")) useUi.setState({ showPalette: true });
    const core = heldCore();
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <StatusChip />
        <PortfolioTab />
        {beside}
      </QueryClientProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(headline(), `${row}: the first read`).toContain("Syncing holdings");
    await core.answerAll();
    expect(headline(), `${row}: answered`).not.toContain("Syncing holdings");

    await act(() => vi.advanceTimersByTimeAsync(POLL_MS + 10));
    expect(core.asked(), `${row}: the timed refetch is in flight`).toBeGreaterThan(0);
    expect(headline(), `${row}: during the timed refetch`).not.toContain("Syncing holdings");
    await core.answerAll();
  });
});
