import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BrokerAccounts } from "../../src/screens/settings/brokers/BrokerAccounts";
import { availabilityLabel, brokerErrorText, capabilityText, previousCursor, type Broker } from "../../src/screens/settings/brokers/model";
import { createQueryClient } from "../../src/shell/queryClient";
import { useUi } from "../../src/shell/store";
import { installFakeHost } from "../../test-support/host";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";

useConnectedShellWithFakeTimers();

describe("broker texts", () => {
  const errors: [name: string, code: string | null, want: string][] = [
    ["a known code", "account_mismatch", "This token belongs to a different account. Use the original account."],
    ["no code is the default", null, "Could not complete this request (broker unavailable). Previous holdings were kept."],
    ["underscores read as blanks", "rate_limited_now", "Could not complete this request (rate limited now). Previous holdings were kept."],
  ];
  it.each(errors)("error: %s", (name, code, want) => expect(brokerErrorText(code), name).toBe(want));

  const labels: [name: string, broker: Partial<Broker>, want: string][] = [
    ["released", { implementation_state: "released" }, "Available"],
    ["preview that connects", { implementation_state: "preview", connect_enabled: true }, "Connector preview"],
    ["preview without connect", { implementation_state: "preview", connect_enabled: false }, "API verification pending · CSV available"],
    ["not assessed", { implementation_state: "not_assessed" }, "Registration · status not assessed"],
    ["partner gated", { implementation_state: "other", api_evidence: "partner_gated" }, "Partner access required"],
    ["anything else", {}, "CSV import available"],
  ];
  it.each(labels)("availability: %s", (name, broker, want) => expect(availabilityLabel({ broker_id: "b", ...broker }), name).toBe(want));

  it("capabilities and paging", () => {
    expect(capabilityText("today_only")).toBe("today only");
    expect(capabilityText(null)).toBe("Not verified");
    expect(previousCursor(40)).toBe(20);
    expect(previousCursor(7)).toBe(0);
  });
});

function mount(handlers: Record<string, (args: any) => unknown>) {
  const host = installFakeHost({ handlers });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <BrokerAccounts />
    </QueryClientProvider>,
  );
  return host;
}

describe("the broker section", () => {
  it("searches 200 ms after typing, pages by cursor and restarts at 0 on new text", async () => {
    const asked: Record<string, string>[] = [];
    mount({
      core_request: (args: { operation: string; query: Record<string, string> }) => {
        if (args.operation === "brokers.connections") return [200, { ok: true, connections: [] }];
        asked.push(args.query);
        const cursor = Number(args.query.cursor);
        // One broker answers the full name, none a name no broker has; 45 answer anything else.
        const total = args.query.q === "zerodha" ? 1 : args.query.q === "nobody" ? 0 : 45;
        const brokers = total === 0 ? [] : [{ broker_id: `b${cursor}`, implementation_state: "released" }];
        return [200, { ok: true, total, next_cursor: cursor + 20 < total ? cursor + 20 : null, brokers }];
      },
    });
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText("No broker connected.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add a broker…" }));
    await act(() => vi.advanceTimersByTimeAsync(300));
    const next = () => screen.getByRole("button", { name: "Next" }) as HTMLButtonElement;
    const previous = () => screen.getByRole("button", { name: "Previous" }) as HTMLButtonElement;
    expect(previous().disabled, "first page").toBe(true);
    fireEvent.click(next());
    await act(() => vi.advanceTimersByTimeAsync(10));
    fireEvent.click(next());
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(next().disabled, "no next cursor on the last page").toBe(true);
    fireEvent.click(previous());
    await act(() => vi.advanceTimersByTimeAsync(10));
    // The page at 20 was read before and comes from the cache.
    expect(asked.map((q) => q.cursor)).toEqual(["0", "20", "40"]);
    expect(screen.getByText("b20")).toBeTruthy();

    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zer" } });
    await act(() => vi.advanceTimersByTimeAsync(150));
    expect(asked.length, "not before 200 ms").toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(asked.at(-1)).toMatchObject({ q: "zer", cursor: "0", limit: "20" });
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText("45 matches")).toBeTruthy();

    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zerodha" } });
    await act(() => vi.advanceTimersByTimeAsync(310));
    expect(asked.at(-1)).toMatchObject({ q: "zerodha", cursor: "0" });
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText("1 match"), "one is a match, not matches").toBeTruthy();

    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "nobody" } });
    await act(() => vi.advanceTimersByTimeAsync(310));
    expect(asked.at(-1)).toMatchObject({ q: "nobody", cursor: "0" });
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText("No brokers match this search.")).toBeTruthy();
    expect(screen.getByText(/^0 match/).textContent, "none are matches, not a match").toBe("0 matches");
  });

  it("disconnects a connection through the host and reads the list again", async () => {
    let listed = [{ connection_id: "c1", broker_id: "zerodha", label: "Zerodha main", account_display: "AB1234", status: "connected" }];
    let reads = 0;
    const host = mount({
      core_request: (args: { operation: string }) => {
        if (args.operation === "brokers.connections") {
          reads += 1;
          return [200, { ok: true, connections: listed }];
        }
        return [200, { ok: true }];
      },
      broker_disconnect: () => {
        listed = [];
        return { ok: true };
      },
    });
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText("AB1234 · connected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(screen.getByText("Removes the stored credentials for Zerodha main. Holdings already imported stay on this computer.")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Disconnect" }).at(-1) as HTMLElement);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(host.calls.find((c: { cmd: string }) => c.cmd === "broker_disconnect")?.args).toEqual({ connectionId: "c1" });
    expect(reads).toBe(2);
    expect(screen.getByText("No broker connected.")).toBeTruthy();
  });

  it("says how to start the engine while offline", () => {
    useUi.setState({ conn: "disconnected" });
    mount({});
    expect(screen.getByText("Start the local engine to browse and connect brokers.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Add a broker…" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
