import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { HoldingsFile } from "../../src/screens/settings/connections/HoldingsFile";
import { createQueryClient } from "../../src/shell/queryClient";
import { installFakeHost } from "../../test-support/host";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import required from "../../test-support/fixtures/portfolio.manualReview/required.json";

useConnectedShellWithFakeTimers();

function mount(review: () => unknown) {
  const asked: { operation: string; body?: unknown }[] = [];
  installFakeHost({
    handlers: {
      core_request: (args: { operation: string; body?: unknown }) => {
        asked.push(args);
        switch (args.operation) {
          case "portfolio.state":
            return [200, { holdings: [{ venue: "manual" }, { venue: "manual" }] }];
          case "portfolio.manualReview":
            return [200, review()];
          case "portfolio.manualReconcile":
            return [200, { ok: true }];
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
