// What lies over the page keeps its controls where the user can use them and
// nowhere else: a steady dialog grown past the window moves up so its foot
// stays in view; the error line sliding out takes no focus.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "../../src/shared/parts";
import { Shell } from "../../src/shell/Shell";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { installFakeHost, settle } from "../../test-support/host";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});
beforeEach(() => useUi.setState({ ...INITIAL }));

describe("a steady dialog", () => {
  // Each row: the window's height, then the dialog's height after each
  // change, and where its top is drawn after each (px from the window's top).
  const ROWS: readonly (readonly [row: string, room: number, heights: readonly number[], tops: readonly number[]])[] = [
    ["opens near the top and keeps it while it grows within the window", 680, [300, 560, 420], [40.8, 40.8, 40.8]],
    ["grown past the window: moves up so its foot stays in it, and stays up", 680, [300, 700, 620, 300], [40.8, 0, 0, 0]],
    ["grown to the window's foot: moves up only as far as it must", 680, [300, 620], [40.8, 19.2]],
    ["the window made smaller: moves up with its foot", 680, [500, 500], [40.8, 0]],
  ];
  it.each(ROWS)("%s", (row, room, heights, tops) => {
    let height = heights[0]!;
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "dialog" ? height : 0;
    });
    window.innerHeight = room;
    render(
      <Dialog title="Position calculators" onClose={() => undefined} steady>
        <button type="button">Compute</button>
      </Dialog>,
    );
    const dialog = screen.getByRole("dialog");
    const drawn: number[] = [];
    heights.forEach((h, i) => {
      height = h;
      if (row.startsWith("the window made smaller") && i === 1) window.innerHeight = 480;
      // No ResizeObserver here: the window's resize places it again.
      if (i > 0) act(() => void window.dispatchEvent(new Event("resize")));
      drawn.push(Math.round(Number.parseFloat(dialog.style.marginTop) * 10) / 10);
    });
    expect(drawn, row).toEqual(tops);
    window.innerHeight = 768;
  });
});

describe("the page behind a modal dialog", () => {
  const Page = ({ dossier, dialog, note = "" }: { dossier: boolean; dialog: boolean; note?: string }) => (
    <>
      <div data-testid="list" style={{ overflowY: "auto" }} />
      {dossier && <div data-testid="dossier" style={{ overflowY: "auto" }} />}
      {dialog && (
        <Dialog title="Before researching WIPRO" onClose={() => undefined}>
          <div data-testid="fields" style={{ overflowY: "auto" }} />
          <p>{note}</p>
        </Dialog>
      )}
    </>
  );
  const held = () =>
    ["list", "dossier", "fields"].filter((id) => screen.queryByTestId(id)?.classList.contains("behind-modal"));

  it("holds every scrolling box behind it, one drawn after it opened too, and lets go when it closes", async () => {
    const { rerender } = render(<Page dossier={false} dialog />);
    expect(held(), "opened").toEqual(["list"]);
    rerender(<Page dossier dialog />);
    // The observer answers in a microtask.
    await act(async () => await Promise.resolve());
    expect(held(), "a dossier drawn behind it").toEqual(["list", "dossier"]);
    rerender(<Page dossier dialog={false} />);
    expect(held(), "closed").toEqual([]);
  });

  it("holds a box drawn behind it in the same update as a change inside it", async () => {
    const { rerender } = render(<Page dossier={false} dialog />);
    rerender(<Page dossier dialog note="Looking up WIPRO…" />);
    await act(async () => await Promise.resolve());
    expect(held()).toEqual(["list", "dossier"]);
  });
});

describe("the error line", () => {
  it("sliding out, its Dismiss takes no focus and it is no longer an alert", async () => {
    installFakeHost();
    // The leaving animation runs only when motion is not reduced.
    vi.spyOn(window, "matchMedia").mockImplementation((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <Shell />
      </QueryClientProvider>,
    );
    await act(() => settle(30));
    act(() => ui().setError("The export could not be written."));
    const dismiss = screen.getByRole("button", { name: "Dismiss" });
    const states = () => ({
      alert: screen.queryByRole("alert")?.textContent?.includes("The export could not be written.") ?? false,
      inert: dismiss.closest("[inert]") !== null,
      drawn: dismiss.isConnected,
    });
    const seen = [states()];
    fireEvent.click(dismiss);
    seen.push(states());
    await act(() => new Promise((resolve) => setTimeout(resolve, 400)));
    seen.push(states());
    expect(seen).toEqual([
      { alert: true, inert: false, drawn: true },
      { alert: false, inert: true, drawn: true },
      { alert: false, inert: true, drawn: false },
    ]);
  });
});
