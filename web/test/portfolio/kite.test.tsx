import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { KiteButton, kiteButtonShown } from "../../src/screens/portfolio/KiteButton";
import { createQueryClient } from "../../src/shell/queryClient";
import { installFakeHost } from "../../test-support/host";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";

useConnectedShellWithFakeTimers();

const both = { PORTFOLIO_KITE_API_KEY: { present: true }, ZERODHA_KITE_API_SECRET: { present: true } };

describe("the Kite button rule", () => {
  const rows: [name: string, names: Record<string, { present: boolean }> | undefined, status: { connected: boolean; fresh: boolean } | undefined, shown: boolean][] = [
    ["both names, no session", both, { connected: false, fresh: false }, true],
    ["both names, connected but stale", both, { connected: true, fresh: false }, true],
    ["both names, connected and fresh", both, { connected: true, fresh: true }, false],
    ["only the key", { PORTFOLIO_KITE_API_KEY: { present: true }, ZERODHA_KITE_API_SECRET: { present: false } }, undefined, false],
    ["names unknown", undefined, undefined, false],
  ];
  it.each(rows)("%s", (name, names, status, shown) => expect(kiteButtonShown(names, status), name).toBe(shown));

  it("reads 'Kite…' while the login runs and refreshes every read after it settles", async () => {
    let finish: (v: unknown) => void = () => {};
    const host = installFakeHost({
      handlers: {
        secret_status: (args: { scope: string; names: string[] }) => ({ scope: args.scope, secrets: args.names.map((name) => ({ name, present: true, enabled: true })) }),
        kite_status: () => ({ connected: false, fresh: false }),
        kite_login_start: () => new Promise((resolve) => (finish = resolve)),
        core_request: () => [200, {}],
      },
    });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <KiteButton shown onError={() => {}} />
      </QueryClientProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(10));
    fireEvent.click(screen.getByRole("button", { name: "Kite" }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByRole("button", { name: "Kite…" })).toBeTruthy();
    const calls = () => host.calls.filter((c: { cmd: string }) => c.cmd === "kite_status").length;
    const before = calls();
    const login = host.calls.find((c: { cmd: string }) => c.cmd === "kite_login_start") as { args: { expectedUserId: unknown; requestId: unknown } };
    expect(login.args.expectedUserId).toBeNull();
    expect(typeof login.args.requestId).toBe("number");
    await act(async () => {
      finish({ ok: true });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(calls(), "kite_status read again").toBeGreaterThan(before);
  });
});
