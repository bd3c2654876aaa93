// The core's answer to one calculation, and the catalog's calculators this
// desk cannot show a form for.
import { calculatorName, UNKNOWN_OPS_TITLE } from "./calculators";
import type { CalculationOutcome } from "./useCalculation";

export function CalculatorOutcome({ outcome }: { outcome: CalculationOutcome }) {
  return (
    <section className="stack evidence-result" aria-label={outcome.refused ? "Refused" : "Result"}>
      <h3>{outcome.refused ? "Refused" : "Result"}</h3>
      {outcome.lines.map((line) => (
        <p key={line}>{line}</p>
      ))}
      <dl className="evidence-rows">
        {outcome.rows.map(([label, value]) => (
          <div key={label} className="row">
            <dt>{label}</dt>
            <dd className="mono">{value}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

export function UnknownCalculators({ unknown }: { unknown: string[] }) {
  if (unknown.length === 0) return null;
  return (
    <section className="stack" aria-label={UNKNOWN_OPS_TITLE}>
      <p className="evidence-field__label">{UNKNOWN_OPS_TITLE}</p>
      <ul className="plain">
        {unknown.map((u) => (
          <li key={u}>{calculatorName(u)}</li>
        ))}
      </ul>
    </section>
  );
}
