// Settings panes drawn on their own: the shell signed in with the core
// ready before each test, a fresh read cache for each pane drawn, and the
// drawing and the fake host taken away after each test.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach } from "vitest";
import { setHostBridge } from "../src/host/host";
import { INITIAL, useUi } from "../src/shell/store";

export function useReadyShell(): void {
  beforeEach(() => {
    localStorage.clear();
    useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", coreState: "ready" });
  });
  afterEach(() => {
    cleanup();
    setHostBridge(null);
  });
}

export function renderWithReads(pane: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(<QueryClientProvider client={client}>{pane}</QueryClientProvider>);
}
