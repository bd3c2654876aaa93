// "Macro sheet — {subject}": driver figures checked by the core against the
// source text the user pasted.
import { useState } from "react";
import { Dialog, DialogButtons, ErrorText } from "../../../shared/parts";
import { useSaveMacroSheet } from "../api/writes";
import { failureText } from "../../../shared/schemas";
import { dateInput } from "./inputs";
import {
  type DriverRow,
  MACRO_DRIVERS,
  MACRO_EXACT_NOTE,
  MACRO_HOST_HINT,
  MACRO_LEDE,
  MACRO_TEXT_HINT,
  type MacroResult,
  macroBody,
  macroRefusalText,
  macroResult,
} from "./macro";
import { Field } from "./parts";

const FIRST_DRIVER = MACRO_DRIVERS[0]?.[0] ?? "";

function ResultList({ title, items }: { title: string; items: readonly string[] }) {
  if (items.length === 0) return null;
  return (
    <div className="stack">
      <p className="evidence-field__label">{title}</p>
      <ul className="plain mono">
        {items.map((item) => (
          <li key={item}>{item}</li>
        ))}
      </ul>
    </div>
  );
}

export function MacroSheet({ subject, onClose }: { subject: string; onClose(): void }) {
  const saveMacro = useSaveMacroSheet();
  const [rows, setRows] = useState<DriverRow[]>([{ driver: FIRST_DRIVER, value: "" }]);
  const [sourceHost, setSourceHost] = useState("");
  const [sourceLabel, setSourceLabel] = useState("");
  const [asOf, setAsOf] = useState(() => dateInput(new Date()));
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [result, setResult] = useState<MacroResult | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const change = (at: number, row: Partial<DriverRow>) => setRows(rows.map((r, i) => (i === at ? { ...r, ...row } : r)));

  const save = async () => {
    if (busy) return;
    const built = macroBody(subject, { rows, sourceHost, sourceLabel, asOf, text });
    if ("problem" in built) return setProblem(built.problem);
    setBusy(true);
    setProblem(null);
    try {
      const answer = await saveMacro.mutateAsync(built.body);
      if (answer.refused) setProblem(macroRefusalText(answer.data));
      else {
        setResult(macroResult(answer.data));
        setNote(answer.data.note?.trim() || null);
      }
    } catch (reason) {
      setProblem(failureText(reason));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={`Macro sheet — ${subject}`} onClose={onClose} wide>
      <p className="note">{MACRO_LEDE}</p>
      <ul className="plain stack" aria-label="Drivers">
        {rows.map((row, i) => (
          <li key={i} className="row">
            <select aria-label={`Driver ${i + 1}`} value={row.driver} onChange={(e) => change(i, { driver: e.target.value })}>
              {MACRO_DRIVERS.map(([key, label]) => (
                <option key={key} value={key}>
                  {label}
                </option>
              ))}
            </select>
            <input aria-label={`Value ${i + 1}`} value={row.value} onChange={(e) => change(i, { value: e.target.value })} />
            <button type="button" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => setRows([...rows, { driver: FIRST_DRIVER, value: "" }])}>
        Add driver
      </button>
      <p className="note">{MACRO_EXACT_NOTE}</p>
      <Field label="Source host (required)" hint={MACRO_HOST_HINT}>
        <input value={sourceHost} onChange={(e) => setSourceHost(e.target.value)} />
      </Field>
      <Field label="As of (required)">
        <input type="date" value={asOf} onChange={(e) => setAsOf(e.target.value)} />
      </Field>
      <Field label="Source label (required)">
        <input value={sourceLabel} onChange={(e) => setSourceLabel(e.target.value)} />
      </Field>
      <Field label="Paste the source text (required)" hint={MACRO_TEXT_HINT}>
        <textarea rows={5} value={text} onChange={(e) => setText(e.target.value)} />
      </Field>
      {result && (
        <section className="stack evidence-result" aria-label="Macro result">
          {result.set.length > 0 && <p className="mono">Set: {result.set.join(", ")}</p>}
          <ResultList title="Refused — these numbers were not found in the text you pasted" items={result.refused} />
          {result.satisfies.length > 0 && <p>Satisfies the required-source gate for: {result.satisfies.join(", ")}</p>}
          <ResultList title="Still unset, by sector" items={result.unset} />
          {note && <p className="note">{note}</p>}
        </section>
      )}
      <ErrorText text={problem} />
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        <button type="button" className="button--primary" disabled={busy} onClick={() => void save()}>
          Save sheet
        </button>
      </DialogButtons>
    </Dialog>
  );
}
