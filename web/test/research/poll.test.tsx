import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ui } from "../../src/shell/store";
import { setHostBridge } from "../../src/host/host";
import { DossierList } from "../../src/screens/research/DossierList";
import { SurfaceShown } from "../../src/shared/layers";
import { usePoll } from "../../src/shared/kit/poll";
import { installFakeHost } from "../../test-support/host";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";

useConnectedShellWithFakeTimers();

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

describe("the list's pending inputs", () => {
  const twoPending = { ok: true, inputs: [{ input_id: 1, subject: "TCS", prompt: "Promoter pledge %" }, { id: 2, subject: "INFY" }] };

  function renderList(answers: { inputs: unknown }) {
    const reads: string[] = [];
    const host = installFakeHost({
      handlers: {
        core_request: (args: { operation: string }) => {
          reads.push(args.operation);
          if (args.operation === "research.inputs") return [200, answers.inputs];
          if (args.operation === "research.state") return [200, { ok: true, dossiers: [] }];
          return [200, { ok: true, warnings: [] }];
        },
      },
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const view = (shown: boolean) => (
      <QueryClientProvider client={client}>
        <DossierList shown={shown} />
      </QueryClientProvider>
    );
    const { rerender } = render(view(true));
    const inputReads = () => reads.filter((r) => r === "research.inputs").length;
    return { host, inputReads, show: (shown: boolean) => rerender(view(shown)) };
  }
  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
  afterEach(() => setHostBridge(null));

  it("counts on open, every 30 s while shown and connected, and stops hidden or offline", async () => {
    const { inputReads, show } = renderList({ inputs: twoPending });
    await act(() => vi.advanceTimersByTimeAsync(50));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(inputReads(), "one read on open").toBe(1);
    expect(screen.getByRole("button", { name: "Inputs (2)" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(inputReads(), "every 30 s").toBe(3);

    const steps: [name: string, change: () => void, reads: number][] = [
      ["hidden", () => show(false), 0],
      ["shown again", () => show(true), 3],
      ["disconnected", () => ui().setConn("disconnected"), 0],
      ["connected again", () => ui().setConn("connected"), 3],
    ];
    for (const [name, change, expected] of steps) {
      const before = inputReads();
      act(change);
      await flush();
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      expect(inputReads() - before, `${name}: reads over a minute`).toBe(expected);
    }
  });

  it("shows plain Inputs with no request or a refusal, and reads again when a list sheet closes", async () => {
    const table: [name: string, answer: unknown][] = [
      ["none pending", { ok: true, inputs: [] }],
      ["a refusal", { ok: false, error_code: "core_busy", inputs: [{ id: 1 }] }],
    ];
    for (const [name, answer] of table) {
      const { inputReads } = renderList({ inputs: answer });
      await flush();
      await flush();
      expect(inputReads(), name).toBe(1);
      expect(screen.getByRole("button", { name: "Inputs" }), name).toBeTruthy();
      for (const button of ["Inputs", "Sizing"]) {
        const before = inputReads();
        fireEvent.click(screen.getByRole("button", { name: button }));
        await flush();
        fireEvent.click(screen.getByRole("button", { name: "Done" }));
        await flush();
        await flush();
        expect(inputReads() - before, `${name}: ${button} closed`).toBeGreaterThanOrEqual(1);
      }
      cleanup();
    }
  });
});

describe("the list's subjects", () => {
  afterEach(() => setHostBridge(null));
  it("hold a direction control in an isolate that ends with the subject", async () => {
    // [row, the core's subject, as shown: the run it leaves open closed]
    const subjects: [row: string, subject: string, shown: string][] = [
      ["an unclosed RLO", "ABC\u202EXYZ", "ABC\u202EXYZ\u202C"],
      ["an unclosed LRI", "\u2066TATA", "\u2066TATA\u2069"],
    ];
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string }) => {
          if (args.operation === "research.state") return [200, { ok: true, dossiers: subjects.map(([, subject], i) => ({ id: i + 1, subject, status: "open" })) }];
          if (args.operation === "research.inputs") return [200, { ok: true, inputs: [] }];
          return [200, { ok: true, warnings: [] }];
        },
      },
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <DossierList shown />
      </QueryClientProvider>,
    );
    for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(0));
    for (const [row, , want] of subjects) {
      const shown = screen.getByText(want);
      expect(shown.closest("bdi")?.textContent, row).toBe(want);
    }
  });
});

describe("the list's row menu", () => {
  afterEach(() => setHostBridge(null));
  // Each way: what is done with the menu open, and whether it is still open.
  const WAYS: [way: string, act: (menu: HTMLElement, hide: () => void) => void, open: boolean][] = [
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" }), false],
    ["a press outside", () => fireEvent.pointerDown(screen.getByRole("button", { name: "Elsewhere" })), false],
    ["a press on the page's body", () => fireEvent.pointerDown(document.body), false],
    ["the focus moving outside", () => screen.getByRole("button", { name: "Elsewhere" }).focus(), false],
    ["the research tab hidden", (_menu, hide) => hide(), false],
    ["a press inside the menu", (menu) => fireEvent.pointerDown(menu), true],
  ];
  it.each(WAYS)("%s", async (way, step, open) => {
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string }) => {
          if (args.operation === "research.state") return [200, { ok: true, dossiers: [{ id: 1, subject: "TCS", status: "open" }] }];
          if (args.operation === "research.inputs") return [200, { ok: true, inputs: [] }];
          return [200, { ok: true, warnings: [] }];
        },
      },
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const tab = (shown: boolean) => (
      <QueryClientProvider client={client}>
        <section hidden={!shown}>
          <SurfaceShown.Provider value={shown}>
            <DossierList shown={shown} />
          </SurfaceShown.Provider>
        </section>
        <button type="button">Elsewhere</button>
      </QueryClientProvider>
    );
    const view = render(tab(true));
    for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.contextMenu(screen.getByText("TCS"));
    const menu = screen.getByRole("menu", { name: "TCS actions" });
    expect(document.activeElement, "the first item takes the focus").toBe(screen.getByRole("menuitem", { name: "Open dossier" }));
    act(() => step(menu, () => view.rerender(tab(false))));
    expect(screen.queryByRole("menu", { hidden: true }) !== null, `${way}: open`).toBe(open);
  });
});
