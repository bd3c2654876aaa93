// The calculator form: which calculator, its fields, and for the sizing
// calculators the lite path with its cap.
import { Switch } from "../../../shared/parts";
import { CALCULATORS, FIELDS, type FieldKey, type Lite, fieldsOf } from "./calculators";
import { Field } from "./parts";

interface CalculatorFormProps {
  op: string;
  known: string[];
  cap: number;
  typed: Record<FieldKey, string>;
  lite: Lite;
  busy: boolean;
  onChoose(op: string): void;
  onType(typed: Record<FieldKey, string>): void;
  onLite(lite: Lite): void;
  onCompute(): void;
}

export function CalculatorForm({ op, known, cap, typed, lite, busy, onChoose, onType, onLite, onCompute }: CalculatorFormProps) {
  return (
    <form
      className="stack"
      aria-label="Calculator form"
      onSubmit={(e) => {
        e.preventDefault();
        onCompute();
      }}
    >
      <Field label="Calculator">
        <select aria-label="Calculator" value={op} onChange={(e) => onChoose(e.target.value)}>
          {known.map((k) => (
            <option key={k} value={k}>
              {CALCULATORS[k]?.label ?? k}
            </option>
          ))}
        </select>
      </Field>
      <div className="evidence-grid">
        {fieldsOf(op).map((key: FieldKey) => (
          <Field key={key} label={FIELDS[key].label}>
            <input value={typed[key]} inputMode="decimal" onChange={(e) => onType({ ...typed, [key]: e.target.value })} />
          </Field>
        ))}
      </div>
      {CALCULATORS[op]?.sizing && (
        <div className="stack">
          <div className="row">
            <Switch label={`Lite path (${cap}% cap; no averaging down)`} on={lite.on} onChange={(on) => onLite({ ...lite, on })} />
            <span aria-hidden="true">Lite path ({cap}% cap; no averaging down)</span>
          </div>
          {lite.on && (
            <>
              <div className="row">
                <Switch label="Averaging down" on={lite.averagingDown} onChange={(averagingDown) => onLite({ ...lite, averagingDown })} />
                <span aria-hidden="true">Averaging down</span>
              </div>
              <Field label="Existing position %">
                <input value={lite.existingPositionPct} inputMode="decimal" onChange={(e) => onLite({ ...lite, existingPositionPct: e.target.value })} />
              </Field>
            </>
          )}
        </div>
      )}
      <button type="submit" className="button--primary" disabled={busy}>
        Compute
      </button>
    </form>
  );
}
