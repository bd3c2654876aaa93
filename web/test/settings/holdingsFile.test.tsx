import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { HoldingsFile } from "../../src/screens/settings/connections/HoldingsFile";
import { createQueryClient } from "../../src/shell/queryClient";
import { installFakeHost } from "../../test-support/host";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import required from "../../test-support/fixtures/portfolio.manualReview/required.json";
import chosen from "../../test-support/fixtures/import_csv/holdings.json";
import imported from "../../test-support/fixtures/portfolio.syncCsv/ok.json";
import nothingFound from "../../test-support/fixtures/portfolio.syncCsv/nothing-found.json";

useConnectedShellWithFakeTimers();

function mount(review: () => unknown, synced: () => unknown = () => imported.data) {
  const asked: { operation: string; body?: unknown }[] = [];
  installFakeHost({
    handlers: {
      import_csv: () => chosen.value,
      core_request: (args: { operation: string; body?: unknown }) => {
        asked.push(args);
        switch (args.operation) {
          case "portfolio.state":
            return [200, { holdings: [{ venue: "manual" }, { venue: "manual" }] }];
          case "portfolio.manualReview":
            return [200, review()];
          case "portfolio.manualReconcile":
            return [200, { ok: true }];
          case "portfolio.syncCsv":
            return [200, synced()];
          default:
            return [200, {}];
        }
      },
    },
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <HoldingsFile connected />
    </QueryClientProvider>,
  );
  return asked;
}

const card = () => screen.getByTestId("holdings-file");

describe("the holdings file card", () => {
  it("shows the manual-book choice on the card while a review is required, and keeps the chosen book", async () => {
    let data: unknown = required.data;
    const asked = mount(() => data);
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(within(card()).getByText("On — 2 holdings")).toBeTruthy();
    const choice = within(card()).getByRole("group", { name: "Choose the manual book to keep" });
    const books = within(choice).getAllByRole("radio");
    expect(books.map((b) => (b as HTMLInputElement).value), "every saved book is offered").toEqual(["m1", "m2"]);
    expect(within(choice).getByText(/^New sheet · 1 holding · /)).toBeTruthy();

    // The sheet holds the same choice; one set of radios at a time.
    fireEvent.click(within(card()).getByRole("button", { name: "Replace CSV…" }));
    expect(screen.getAllByRole("group", { name: "Choose the manual book to keep" }), "the sheet's choice only").toHaveLength(1);
    expect(screen.getByRole("dialog", { name: "Import holdings (CSV)" }).contains(screen.getByRole("group", { name: "Choose the manual book to keep" }))).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));

    const choice2 = within(card()).getByRole("group", { name: "Choose the manual book to keep" });
    fireEvent.click(within(choice2).getAllByRole("radio")[1] as HTMLElement);
    data = { required: false };
    fireEvent.click(within(choice2).getByRole("button", { name: "Keep selected book" }));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(asked.find((a) => a.operation === "portfolio.manualReconcile")?.body).toEqual({ keep_account_id: "m2", revision: "r7" });
    expect(within(card()).queryByRole("group", { name: "Choose the manual book to keep" }), "settled once the review is read again").toBeNull();
  });

  it("shows no choice when none is required, and the sheet's Import then opens with text", async () => {
    // A review that leaves "required" out asks for no choice.
    mount(() => ({ revision: "r8" }));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(within(card()).queryByRole("group")).toBeNull();
    fireEvent.click(within(card()).getByRole("button", { name: "Replace CSV…" }));
    const sheet = screen.getByRole("dialog", { name: "Import holdings (CSV)" });
    const importButton = within(sheet).getByRole("button", { name: "Import" }) as HTMLButtonElement;
    expect(importButton.disabled, "nothing to import yet").toBe(true);
    fireEvent.change(within(sheet).getByRole("textbox", { name: "CSV text" }), { target: { value: "symbol,exchange,qty\nTCS,NSE,1" } });
    expect(importButton.disabled).toBe(false);
  });
});

describe("the sheet Import holdings (CSV)", () => {
  const PASTED = "symbol,exchange,qty,avg_cost,currency\nTCS,NSE,1,3000,INR";
  const sheet = () => screen.getByRole("dialog", { name: "Import holdings (CSV)" });
  const importButton = () => within(sheet()).getByRole("button", { name: "Import" }) as HTMLButtonElement;
  const sent = (asked: { operation: string; body?: unknown }[]) => asked.filter((a) => a.operation === "portfolio.syncCsv").map((a) => a.body);

  async function openSheet(synced?: () => unknown) {
    const asked = mount(() => ({ required: false, revision: "r1" }), synced);
    await act(() => vi.advanceTimersByTimeAsync(50));
    fireEvent.click(within(card()).getByRole("button", { name: "Replace CSV…" }));
    return asked;
  }
  const paste = (text: string) => fireEvent.change(within(sheet()).getByRole("textbox", { name: "CSV text" }), { target: { value: text } });
  const choose = async () => {
    fireEvent.click(within(sheet()).getByRole("button", { name: "Choose CSV file…" }));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(within(sheet()).getByText("PREVIEW · holdings.csv")).toBeTruthy();
  };
  const importNow = async () => {
    expect(importButton().disabled, "Import offered").toBe(false);
    fireEvent.click(importButton());
    await act(() => vi.advanceTimersByTimeAsync(50));
  };

  it("says what it replaces, above its controls", async () => {
    await openSheet();
    const lede = within(sheet()).getByText((_, el) => el?.tagName === "P" && (el.textContent ?? "").startsWith("Header:"));
    expect(lede.textContent).toBe("Header: symbol, exchange, qty, avg_cost, currency. Replaces the manual holdings.");
  });

  // Whichever order the user filled them in, a chosen file is what is imported.
  it.each([
    ["pasted, then a file chosen", [paste, choose]],
    ["a file chosen, then pasted", [choose, paste]],
  ] as const)("imports the chosen file's text over pasted text: %s", async (_, steps) => {
    const asked = await openSheet();
    for (const step of steps) await step(PASTED);
    await importNow();
    expect(sent(asked)).toEqual([{ csv: chosen.value.text, label: "manual" }]);
    expect(within(sheet()).getByText("Imported 1 holding(s).")).toBeTruthy();
  });

  // Nothing in the sheet's rules holds back a second import of the same text,
  // after a success (the user replaces the holdings again) or a failure (tries again).
  // Its way out reads "Close" once something was imported (nothing is left to cancel), "Cancel" before.
  it.each([
    ["a file, imported", imported.data, choose, chosen.value.text, "Imported 1 holding(s).", "Close"],
    ["pasted text, imported", imported.data, () => paste(PASTED), PASTED, "Imported 1 holding(s).", "Close"],
    ["a file, refused", nothingFound.data, choose, chosen.value.text, "No holdings were found in the file.", "Cancel"],
    ["pasted text, refused", nothingFound.data, () => paste(PASTED), PASTED, "No holdings were found in the file.", "Cancel"],
  ] as const)("offers Import again for the same text: %s", async (row, answer, fill, csv, said, leave) => {
    const asked = await openSheet(() => answer);
    await fill();
    expect(within(sheet()).queryByRole("button", { name: "Cancel" }), `${row}: Cancel before importing`).toBeTruthy();
    await importNow();
    expect(within(sheet()).getByText(said)).toBeTruthy();
    expect(within(sheet()).queryByRole("button", { name: leave }), `${row}: the way out reads ${leave}`).toBeTruthy();
    expect(within(sheet()).queryByRole("button", { name: leave === "Close" ? "Cancel" : "Close" }), `${row}: one way out`).toBeNull();
    await importNow();
    expect(sent(asked)).toEqual([
      { csv, label: "manual" },
      { csv, label: "manual" },
    ]);
  });
});
