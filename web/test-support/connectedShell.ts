// The set-up most screen tests share: fake timers, an empty local store and
// the shell phase with the core connected before each test; the rendered
// tree removed and real timers back after it.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { INITIAL, useUi } from "../src/shell/store";

export function useConnectedShellWithFakeTimers(): void {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    useUi.setState({ ...INITIAL, phase: "shell", conn: "connected" });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
}
