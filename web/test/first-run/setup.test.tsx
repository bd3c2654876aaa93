import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Setup } from "../../src/screens/first-run/Setup";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { setHostBridge } from "../../src/host/host";
import { installFakeHost, settle } from "../../test-support/host";

beforeEach(() => {
  localStorage.clear();
  // Setup asked for again from the support pane of settings.
  useUi.setState({ ...INITIAL, phase: "setup", conn: "connected", coreState: "ready", selection: "settings", settingsPane: "support" });
});
afterEach(() => {
  cleanup();
  setHostBridge(null);
});

function draw(rerun: boolean) {
  // A model not yet connected, so a first visit shows the form too.
  installFakeHost({
    operations: { "state.get": { status: 200, data: { llm: { provider: null, model: null, key_set: false } } } },
    answers: { llm_provider_keys: { providers: [] } },
    failures: { codex_auth_status: "Not signed in." },
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <Setup rerun={rerun} />
    </QueryClientProvider>,
  );
}

const escape = (init: KeyboardEventInit = {}) => fireEvent.keyDown(window, { key: "Escape", ...init });

describe("leaving setup asked for again from settings", () => {
  it.each([
    ["Escape", () => escape()],
    ["Back to Settings", () => fireEvent.click(screen.getByRole("button", { name: "Back to Settings" }))],
  ])("%s returns to the settings pane it came from", async (row, leave) => {
    draw(true);
    await screen.findByRole("button", { name: "Launch Tarn Agent" });
    act(leave);
    expect([ui().phase, ui().selection, ui().settingsPane], row).toEqual(["shell", "settings", "support"]);
  });

  it.each([
    ["during a composition", true, () => escape({ isComposing: true })],
    ["on the first visit", false, () => escape()],
  ])("Escape %s stays on setup", async (row, rerun, press) => {
    draw(rerun);
    await screen.findByRole("button", { name: "Launch Tarn Agent" });
    await act(async () => settle());
    act(press);
    expect(ui().phase, row).toBe("setup");
    expect(screen.queryByRole("button", { name: "Back to Settings" }), `${row}: a way back only when asked again`).toBe(rerun ? screen.getByRole("button", { name: "Back to Settings" }) : null);
  });
});
