import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { usePoll } from "../../src/screens/research/kit/poll";

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the poll hook", () => {
  it("reads while shown and connected, and stops when hidden or disconnected", async () => {
    let reads = 0;
    const { rerender } = renderHook(({ shown }) => usePoll(async () => void (reads += 1), 20_000, shown), {
      initialProps: { shown: true },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(reads, "a read on open").toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(40_000));
    expect(reads, "every 20 s while shown").toBe(3);

    const steps: [name: string, change: () => void, active: boolean][] = [
      ["hidden", () => rerender({ shown: false }), false],
      ["shown again", () => rerender({ shown: true }), true],
      ["disconnected", () => ui().setConn("disconnected"), false],
      ["connecting", () => ui().setConn("connecting"), false],
      ["connected again", () => ui().setConn("connected"), true],
    ];
    for (const [name, change, active] of steps) {
      const before = reads;
      act(change);
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(reads - before, `${name}: a read at once`).toBe(active ? 1 : 0);
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      expect(reads - before, `${name}: over the next minute`).toBe(active ? 4 : 0);
    }
  });
});
