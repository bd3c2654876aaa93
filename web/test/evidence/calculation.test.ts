import { describe, expect, it } from "vitest";
import {
  type CalculationEvent,
  type CalculationOutcome,
  type CalculationState,
  IDLE_CALCULATION,
  calculationStep,
  outcomeOf,
} from "../../src/screens/research/evidence/calculation";

const earlier: CalculationOutcome = { refused: false, lines: ["earlier"], rows: [["shares", "10"]] };
const later: CalculationOutcome = { refused: true, lines: ["over the cap"], rows: [] };
const at = (over: Partial<CalculationState>): CalculationState => ({ ...IDLE_CALCULATION, ...over });

describe("calculationStep", () => {
  const rows: [string, CalculationState, CalculationEvent, CalculationState][] = [
    ["start clears the last failure and keeps the earlier answer on screen", at({ problem: "offline", outcome: earlier }), { type: "start" }, at({ busy: true, outcome: earlier })],
    ["an answer replaces the earlier one and ends the wait", at({ busy: true, outcome: earlier }), { type: "answered", outcome: later }, at({ outcome: later })],
    ["a failure ends the wait and leaves the earlier answer", at({ busy: true, outcome: earlier }), { type: "failed", text: "no engine" }, at({ problem: "no engine", outcome: earlier })],
    ["choosing another calculator drops the answer only", at({ problem: "no engine", outcome: earlier }), { type: "choose" }, at({ problem: "no engine" })],
    ["choosing while a calculation is out keeps the wait", at({ busy: true, outcome: earlier }), { type: "choose" }, at({ busy: true })],
  ];
  it.each(rows)("%s", (_row, before, event, after) => {
    expect(calculationStep(before, event)).toEqual(after);
  });

  it("does not change the state it was given", () => {
    const before = at({ problem: "offline", outcome: earlier });
    const copy = structuredClone(before);
    calculationStep(before, { type: "start" });
    expect(before).toEqual(copy);
  });
});

describe("outcomeOf", () => {
  const rows: [string, { refused: boolean; data: unknown }, CalculationOutcome][] = [
    [
      "detail and note become lines, the rest rows",
      { refused: false, data: { detail: "Sized at 2%", note: "Lite path", shares: 12 } },
      { refused: false, lines: ["Sized at 2%", "Lite path"], rows: [["shares", "12"]] },
    ],
    ["blank and missing lines are dropped", { refused: true, data: { detail: "   ", note: null } }, { refused: true, lines: [], rows: [] }],
  ];
  it.each(rows)("%s", (_row, answer, shown) => {
    expect(outcomeOf(answer)).toEqual(shown);
  });
});
