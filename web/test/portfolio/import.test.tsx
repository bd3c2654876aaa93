import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ImportDialog } from "../../src/screens/portfolio/ImportDialog";
import { createQueryClient } from "../../src/shell/queryClient";
import { useUi } from "../../src/shell/store";
import { installFakeHost } from "../../test-support/host";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";

useConnectedShellWithFakeTimers();

const books = {
  required: true,
  revision: "r7",
  books: [
    { account_id: "m1", label: "Old sheet", count: 2, last_sync: 1_800_000_000, holdings: [{ symbol: "TCS", exchange: "NSE", qty: 1 }] },
    { account_id: "m2", label: "New sheet", count: 1 },
  ],
};

function open(options: { review: unknown; csv?: unknown; sync?: unknown }) {
  const calls: { operation: string; body: unknown }[] = [];
  let review = options.review;
  const host = installFakeHost({
    handlers: {
      core_request: (args: { operation: string; body: unknown }) => {
        calls.push({ operation: args.operation, body: args.body });
        if (args.operation === "portfolio.manualReview") return review instanceof Error ? Promise.reject(review) : [200, review];
        if (args.operation === "portfolio.manualReconcile") {
          review = { required: false };
          return [200, { ok: true }];
        }
        if (args.operation === "portfolio.syncCsv") return [200, options.sync ?? { ok: true }];
        return [200, {}];
      },
      import_csv: () => options.csv ?? null,
    },
  });
  const closed = vi.fn();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ImportDialog onClose={closed} />
    </QueryClientProvider>,
  );
  return { calls, closed, host };
}

const importButton = () => screen.getByRole("button", { name: "Import" }) as HTMLButtonElement;
const type = (text: string) => fireEvent.change(screen.getByRole("textbox", { name: "CSV text" }), { target: { value: text } });

describe("the Import gate", () => {
  it("says, as Settings' sheet for the same import does, that the import replaces the manual holdings", () => {
    open({ review: { required: false } });
    // Importing a few rows here drops every other manual holding.
    const warning = screen.getByText((_, el) => el?.tagName === "P" && /(^|\. )Replaces the manual holdings\.$/.test(el.textContent ?? ""));
    expect(warning.closest("[role='dialog']"), "inside the dialog").toBeTruthy();
  });

  it("waits for the review, a settled choice and a draft that is not blank", async () => {
    const { calls } = open({ review: books });
    expect(screen.getByText("Checking saved manual books…")).toBeTruthy();
    type("symbol,exchange,qty\nTCS,NSE,1\n");
    expect(importButton().disabled, "review not read").toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText("Choose the manual book to keep")).toBeTruthy();
    expect(importButton().disabled, "a choice is required").toBe(true);
    const keep = screen.getByRole("button", { name: "Keep selected book" }) as HTMLButtonElement;
    expect(keep.disabled, "nothing chosen").toBe(true);
    fireEvent.click(screen.getByRole("radio", { name: /New sheet · 1 holding/ }));
    fireEvent.click(keep);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(calls.find((c) => c.operation === "portfolio.manualReconcile")?.body).toEqual({ keep_account_id: "m2", revision: "r7" });
    expect(importButton().disabled, "review settled").toBe(false);
    type("   ");
    expect(importButton().disabled, "blank draft").toBe(true);
  });

  it("imports the draft as the manual book and closes", async () => {
    const { calls, closed } = open({ review: { required: false } });
    await act(() => vi.advanceTimersByTimeAsync(10));
    type("symbol,exchange,qty\nTCS,NSE,1\n");
    fireEvent.click(importButton());
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(calls.find((c) => c.operation === "portfolio.syncCsv")?.body).toEqual({ csv: "symbol,exchange,qty\nTCS,NSE,1\n", label: "manual" });
    expect(closed).toHaveBeenCalled();
    expect(useUi.getState().workspace["portfolio:csvDraft"]).toBe("");
  });

  const csvRows: [name: string, answer: unknown, shown: string][] = [
    ["too large", { error: "too_large", size: 3, limit: 2 }, "That file is too large to import."],
    ["not UTF-8", { error: "not_utf8" }, "The file is not valid UTF-8 text."],
  ];
  it.each(csvRows)("import_csv %s", async (name, answer, shown) => {
    open({ review: { required: false }, csv: answer });
    await act(() => vi.advanceTimersByTimeAsync(10));
    fireEvent.click(screen.getByRole("button", { name: "Choose CSV file…" }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByRole("alert").textContent, name).toBe(shown);
  });

  it("a chosen file replaces the draft, and a failed import keeps the dialog", async () => {
    const { closed } = open({ review: { required: false }, csv: { name: "h.csv", text: "symbol\nINFY\n" }, sync: { ok: false } });
    await act(() => vi.advanceTimersByTimeAsync(10));
    fireEvent.click(screen.getByRole("button", { name: "Choose CSV file…" }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect((screen.getByRole("textbox", { name: "CSV text" }) as HTMLTextAreaElement).value).toBe("symbol\nINFY\n");
    fireEvent.click(importButton());
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByRole("alert").textContent).toBe("Could not import these holdings.");
    expect(closed).not.toHaveBeenCalled();
  });
});
