// What the user typed into the calculator and what the core answered: the
// chosen calculator falls back to the default (or the first known) whenever
// the choice is not in the catalog.
import { useReducer, useState } from "react";
import { failureText } from "../../../shared/schemas";
import { useCompute } from "../api/writes";
import { IDLE_CALCULATION, calculationStep, outcomeOf } from "./calculation";
import { DEFAULT_OP, type Lite, computeBody, initialFields } from "./calculators";

export type { CalculationOutcome } from "./calculation";

export function useCalculation(known: string[]) {
  const computeNow = useCompute();
  const [chosen, setChosen] = useState<string | null>(null);
  const op = chosen && known.includes(chosen) ? chosen : known.includes(DEFAULT_OP) ? DEFAULT_OP : (known[0] ?? null);
  const [typed, setTyped] = useState(initialFields);
  const [lite, setLite] = useState<Lite>({ on: false, averagingDown: false, existingPositionPct: "" });
  const [{ busy, problem, outcome }, dispatch] = useReducer(calculationStep, IDLE_CALCULATION);

  const choose = (next: string) => {
    setChosen(next);
    dispatch({ type: "choose" });
  };
  const compute = async () => {
    if (busy || !op) return;
    dispatch({ type: "start" });
    try {
      const answer = await computeNow.mutateAsync(computeBody(op, typed, lite));
      dispatch({ type: "answered", outcome: outcomeOf(answer) });
    } catch (reason) {
      dispatch({ type: "failed", text: failureText(reason) });
    }
  };
  return { op, choose, typed, setTyped, lite, setLite, busy, problem, outcome, compute };
}
