// "Edit" on a filed brief: the dialog opens with the brief's falsifiers, the
// suggested ones ticked and the rest written, each written one removable, so
// neither File brief nor "Skip — record the gap" loses what was filed.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { BriefDialog } from "../../src/screens/research/BriefDialog";
import type { SubjectRead } from "../../src/screens/research/api/answers";
import { fixture } from "../../test-support/fixtures.js";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import { installFakeHost } from "../../test-support/host";

const MARGIN = "Retail EBITDA margin below 7%";
const DEBT = "Net debt rises two years running";
const ARPU = "Jio ARPU flat for four quarters";
const CHURN = "Jio churn above 3% a month";
const FILED = { edge_sentence: "Retail margins recover before the market prices it.", falsifiers: [MARGIN, `  ${CHURN} `, "", DEBT], approved: true };

function openDialog(suggest: { status: number; data: unknown } | { error: unknown }, brief: Record<string, unknown> = FILED) {
  const sets: Record<string, unknown>[] = [];
  installFakeHost({
    handlers: {
      core_request: (args: { operation: string; body: Record<string, unknown> }) => {
        if (args.operation === "research.briefSuggest") {
          if ("error" in suggest) throw new Error("The screen could not be computed.");
          return [suggest.status, suggest.data];
        }
        if (args.operation === "research.briefSet") {
          sets.push(args.body);
          return [200, { ok: true }];
        }
        return [200, {}];
      },
    },
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  let closed = 0;
  render(
    <QueryClientProvider client={client}>
      <BriefDialog subject="RELIANCE" read={{ brief } as unknown as SubjectRead} onClose={() => (closed += 1)} />
    </QueryClientProvider>,
  );
  return { sets, closed: () => closed };
}

/** What the user sees: the ticked suggestions, the written falsifiers, the count and whether File brief is enabled. */
const seen = () => ({
  ticked: screen.queryAllByRole("checkbox").filter((b) => (b as HTMLInputElement).checked).map((b) => b.closest("label")?.querySelector("span")?.textContent),
  written: screen.queryAllByRole("button", { name: /^Remove/ }).map((b) => b.previousElementSibling?.textContent),
  count: screen.getByText(/ of 3$/).textContent,
  canFile: !(screen.getByRole("button", { name: "File brief" }) as HTMLButtonElement).disabled,
});

describe("editing a filed brief", () => {
  useConnectedShellWithFakeTimers();
  afterEach(() => setHostBridge(null));

  const ROWS = [
    ["suggestions that hold two of the filed three", fixture("research.briefSuggest", "three"), { ticked: [MARGIN, DEBT], written: [CHURN], count: "3 of 3", canFile: true }],
    ["no suggestions", fixture("research.briefSuggest", "none"), { ticked: [], written: [MARGIN, CHURN, DEBT], count: "3 of 3", canFile: true }],
    ["a failed read of the suggestions", { error: "failed" }, { ticked: [], written: [MARGIN, CHURN, DEBT], count: "3 of 3", canFile: true }],
  ] as const;

  it.each(ROWS)("opens with the filed falsifiers: %s", async (_row, suggest, want) => {
    openDialog(suggest);
    expect(seen().written, "written while the suggestions are read").toEqual([MARGIN, CHURN, DEBT]);
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(seen()).toEqual(want);
    expect((screen.getByRole("textbox", { name: "Edge sentence" }) as HTMLTextAreaElement).value).toBe(FILED.edge_sentence);
  });

  it("a written falsifier can be removed, and Skip files what is left; File brief files all three", async () => {
    const { sets } = openDialog(fixture("research.briefSuggest", "three"));
    await act(() => vi.advanceTimersByTimeAsync(50));
    fireEvent.click(screen.getByRole("button", { name: "File brief" }));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(sets.map((b) => b.falsifiers), "File brief as opened").toEqual([[MARGIN, DEBT, CHURN]]);

    fireEvent.click(screen.getByRole("button", { name: `Remove “${CHURN}”` }));
    expect(seen()).toEqual({ ticked: [MARGIN, DEBT], written: [], count: "2 of 3", canFile: false });
    fireEvent.click(screen.getByRole("button", { name: "Skip — record the gap" }));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(sets.map((b) => [b.falsifiers, b.approved, b.override_brief]), "Skip after the removal").toEqual([
      [[MARGIN, DEBT, CHURN], true, undefined],
      [[MARGIN, DEBT], false, true],
    ]);
  });

  it("a falsifier filed twice opens once, and its Remove takes it once", async () => {
    openDialog(fixture("research.briefSuggest", "none"), { ...FILED, falsifiers: [MARGIN, CHURN, DEBT, ` ${CHURN}`, MARGIN] });
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(seen(), "as opened").toEqual({ ticked: [], written: [MARGIN, CHURN, DEBT], count: "3 of 3", canFile: true });
    fireEvent.click(screen.getByRole("button", { name: `Remove “${CHURN}”` }));
    expect(seen(), "after one Remove").toEqual({ ticked: [], written: [MARGIN, DEBT], count: "2 of 3", canFile: false });
  });
});
