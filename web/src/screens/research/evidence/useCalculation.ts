// What the user typed into the calculator and what the core answered: the
// chosen calculator falls back to the default (or the first known) whenever
// the choice is not in the catalog, and choosing another one drops the answer.
import { useState } from "react";
import { failureText } from "../../../shared/schemas";
import { useCompute } from "../api/writes";
import { DEFAULT_OP, type Lite, computeBody, initialFields, resultRows } from "./calculators";

export interface CalculationOutcome {
  refused: boolean;
  lines: string[];
  rows: [string, string][];
}

export function useCalculation(known: string[]) {
  const computeNow = useCompute();
  const [chosen, setChosen] = useState<string | null>(null);
  const op = chosen && known.includes(chosen) ? chosen : known.includes(DEFAULT_OP) ? DEFAULT_OP : (known[0] ?? null);
  const [typed, setTyped] = useState(initialFields);
  const [lite, setLite] = useState<Lite>({ on: false, averagingDown: false, existingPositionPct: "" });
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<CalculationOutcome | null>(null);

  const choose = (next: string) => {
    setChosen(next);
    setOutcome(null);
  };
  const compute = async () => {
    if (busy || !op) return;
    setBusy(true);
    setProblem(null);
    try {
      const answer = await computeNow.mutateAsync(computeBody(op, typed, lite));
      const data = answer.data as Record<string, unknown> & { detail?: string | null; note?: string | null };
      setOutcome({
        refused: answer.refused,
        lines: [data.detail, data.note].filter((l): l is string => typeof l === "string" && l.trim() !== ""),
        rows: resultRows(data),
      });
    } catch (reason) {
      setProblem(failureText(reason));
    } finally {
      setBusy(false);
    }
  };
  return { op, choose, typed, setTyped, lite, setLite, busy, problem, outcome, compute };
}
