import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SubjectRead } from "../../src/screens/research/api/answers";
import { BriefCard } from "../../src/screens/research/dossier/RailCards";
import { INITIAL, ui, useUi } from "../../src/shell/store";

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "research" });
});
afterEach(cleanup);

describe("the rail's decision brief card", () => {
  // Each row: the filed brief, the card's summary, the lines its body shows
  // (in order), and the button that opens the brief dialog.
  const rows: [row: string, brief: SubjectRead["brief"], summary: string, lines: string[], button: string][] = [
    ["no brief", null, "No brief on file", ["The nine stages stay gated until a Phase-0 brief exists."], "Write it"],
    [
      "an approved brief with its edge sentence and falsifiers",
      { edge_sentence: " Order book converts faster than peers. ", falsifiers: ["Margins fall", " ", "Book shrinks", "Capex slips"], approved: true },
      "Filed and approved",
      ["approved", "Order book converts faster than peers.", "Falsifiers (3)", "Margins fall", "Book shrinks", "Capex slips"],
      "Edit",
    ],
    [
      "a skipped brief: its question, no falsifiers, and the override",
      { edge_sentence: " ", research_question: "Is the demerger priced in?", falsifiers: [], override_reason: " Filing before results. " },
      "Filed, not approved",
      ["not approved", "Is the demerger priced in?", "Falsifiers (0)", "Filed under override — Filing before results."],
      "Edit",
    ],
    ["a brief with no sentence at all", { falsifiers: ["a", "b"] }, "Filed, not approved", ["not approved", "—", "Falsifiers (2)", "a", "b"], "Edit"],
  ];

  it.each(rows)("%s", (row, brief, summary, lines, button) => {
    render(<BriefCard subject="RELIANCE" read={{ ok: true, brief } as SubjectRead} />);
    const card = screen.getByRole("group", { name: "Decision brief" });
    expect(card.querySelector("summary")?.textContent, `${row}: summary`).toBe(`Decision brief ${summary}`);
    const shown = [...card.querySelectorAll(":scope > p, :scope > h4, :scope > ul > li, :scope > p.row > span")]
      .map((e) => (e.classList.contains("row") ? null : e.textContent?.trim()))
      .filter((t): t is string => !!t);
    expect(shown, `${row}: body`).toEqual(lines);
    expect(ui().workspace["dossier:RELIANCE:briefOpen"], `${row}: closed before`).toBeUndefined();
    fireEvent.click(within(card).getByRole("button", { name: button }));
    expect(ui().workspace["dossier:RELIANCE:briefOpen"], `${row}: ${button} opens the brief`).toBe(true);
  });
});
