// "Supply statements — {subject}": figures typed from a filing, previewed
// first; "Write" sends only the exact text of an accepted preview.
import { useState } from "react";
import { Dialog, DialogButtons, ErrorText, Switch } from "../../../shared/parts";
import { useSendStatements } from "../api/writes";
import { failureText } from "../../../shared/schemas";
import { Field, Lines } from "./parts";
import {
  PREVIEW_FIRST_TEXT,
  PREVIEW_TITLE,
  type Preview,
  STATEMENTS_HINT,
  STATEMENTS_LABEL_REQUIRED_TEXT,
  STATEMENTS_LEDE,
  STATEMENTS_SAMPLE,
  canWrite,
  previewBlocks,
  statementsBody,
  statementsRefusalText,
  writeLines,
} from "./statements";

export function StatementsSheet({ subject, onClose }: { subject: string; onClose(): void }) {
  const [csv, setCsv] = useState("");
  const [sourceLabel, setSourceLabel] = useState("");
  const [exchange, setExchange] = useState("");
  const [overwrite, setOverwrite] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [written, setWritten] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const sendStatements = useSendStatements();
  const form = { csv, sourceLabel, exchange, overwrite };
  const writable = canWrite(preview, csv);

  const send = async (dryRun: boolean) => {
    if (busy) return;
    if (!sourceLabel.trim()) return setProblem(STATEMENTS_LABEL_REQUIRED_TEXT);
    if (!dryRun && !writable) return setProblem(PREVIEW_FIRST_TEXT);
    const text = dryRun ? csv : (preview?.csv ?? csv);
    setBusy(true);
    setProblem(null);
    try {
      const answer = await sendStatements.mutateAsync(statementsBody(subject, { ...form, csv: text }, dryRun));
      if (answer.refused) {
        if (dryRun) setPreview(null);
        setProblem(statementsRefusalText(answer.data));
      } else if (dryRun) {
        setPreview({ csv: text, answer: answer.data });
        setWritten([]);
      } else {
        setWritten(writeLines(answer.data));
      }
    } catch (reason) {
      setProblem(failureText(reason));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={`Supply statements — ${subject}`} onClose={onClose} wide steady>
      <p className="note">{STATEMENTS_LEDE}</p>
      <p className="note">{STATEMENTS_HINT}</p>
      <pre className="evidence-sample mono">{STATEMENTS_SAMPLE}</pre>
      <Field label="Statements (CSV)">
        <textarea rows={6} className="mono" value={csv} onChange={(e) => setCsv(e.target.value)} />
      </Field>
      <Field label="Source label (required)">
        <input value={sourceLabel} placeholder="e.g. FY24 annual report, standalone P&L, page 112" onChange={(e) => setSourceLabel(e.target.value)} />
      </Field>
      <Field label="Exchange (optional)">
        <input value={exchange} placeholder="BSE" onChange={(e) => setExchange(e.target.value)} />
      </Field>
      <div className="row">
        <Switch label="Overwrite the stored figures with mine" on={overwrite} onChange={setOverwrite} />
        <span aria-hidden="true">Overwrite the stored figures with mine</span>
      </div>
      {preview && (
        <section className="stack evidence-result" aria-label="Preview">
          <h3>{PREVIEW_TITLE}</h3>
          {previewBlocks(preview.answer).map((block) => (
            <div key={block.title} className="stack">
              <p className="evidence-field__label">{block.title}</p>
              <ul className="plain mono">
                {block.items.map((item, i) => (
                  <li key={i}>{item}</li>
                ))}
              </ul>
            </div>
          ))}
          {!writable && <p className="note">{PREVIEW_FIRST_TEXT}</p>}
        </section>
      )}
      <Lines lines={written} testId="statements-written" />
      <ErrorText text={problem} />
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        <div className="row">
          <button type="button" disabled={busy} onClick={() => void send(true)}>
            Preview
          </button>
          <button type="button" className="button--primary" disabled={busy || !writable} onClick={() => void send(false)}>
            Write
          </button>
        </div>
      </DialogButtons>
    </Dialog>
  );
}
