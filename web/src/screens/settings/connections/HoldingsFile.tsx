// The holdings file: a CSV of what the user holds, for anything a broker
// connection cannot reach.
import { useState } from "react";
import { failureText } from "../../../shared/schemas";
import { DialogButtons, Dialog, ErrorText, OutcomeNote, Section, useActions } from "../../../shared/parts";
import { ManualReviewPanel } from "../../../shared/manualReview/ManualReviewPanel";
import { useManualReview } from "../../../shared/manualReview/api";
import { CSV_ERRORS, REPLACES_MANUAL_HOLDINGS, holdingsLine, importGate, importOutcome } from "../api/connections";
import { KEYS } from "../api/reads";
import { chooseCsvFile, importHoldingsCsv, useBookState } from "../api/connectionCalls";

function CsvSheet({ onClose, reviewLoaded, reviewRequired }: { onClose(): void; reviewLoaded: boolean; reviewRequired: boolean }) {
  const [file, setFile] = useState<{ name: string; text: string } | null>(null);
  const [pasted, setPasted] = useState("");
  const [fileError, setFileError] = useState<string | null>(null);
  const { busy, outcome, run } = useActions([KEYS.portfolio]);
  // Once holdings were imported there is nothing left to cancel: leaving only closes the sheet.
  const [imported, setImported] = useState(false);
  const choose = async () => {
    setFileError(null);
    try {
      const answer = await chooseCsvFile();
      if (!answer) return;
      if ("error" in answer) {
        setFile(null);
        setFileError(CSV_ERRORS[answer.error] ?? answer.error);
      } else setFile(answer);
    } catch (reason) {
      setFileError(failureText(reason));
    }
  };
  // A chosen file wins over pasted text; the same text may be imported again.
  const doImport = async () => {
    if (await run(async () => importOutcome(await importHoldingsCsv(file?.text ?? pasted)))) setImported(true);
  };
  return (
    <Dialog title="Import holdings (CSV)" onClose={onClose} wide steady>
      <p className="muted">Header: symbol, exchange, qty, avg_cost, currency. {REPLACES_MANUAL_HOLDINGS}</p>
      <ManualReviewPanel />
      <button type="button" onClick={() => void choose()}>
        Choose CSV file…
      </button>
      <ErrorText text={fileError} />
      {file && (
        <div className="stack">
          <span className="muted">PREVIEW · {file.name}</span>
          <pre className="diagnostic-text">{file.text.slice(0, 400)}</pre>
        </div>
      )}
      <label className="stack">
        CSV text
        <textarea rows={5} value={pasted} onChange={(e) => setPasted(e.target.value)} />
      </label>
      <OutcomeNote outcome={outcome} />
      <DialogButtons onCancel={onClose} cancelLabel={imported ? "Close" : "Cancel"}>
        <button
          type="button"
          className="button--primary"
          disabled={!importGate({ importing: busy, reviewLoaded, reviewRequired, file: file?.text ?? null, pasted })}
          onClick={() => void doImport()}
        >
          Import
        </button>
      </DialogButtons>
    </Dialog>
  );
}

export function HoldingsFile({ connected }: { connected: boolean }) {
  const state = useBookState(connected);
  // The same read as the portfolio tab's import dialog: one cache entry, one shape.
  const review = useManualReview(connected);
  const [open, setOpen] = useState(false);
  const manual = (state.data?.holdings ?? []).filter((h) => h.venue === "manual" || h.source === "manual").length;
  const detail = !connected ? "Core offline" : manual > 0 ? holdingsLine(manual) : "Not set up";
  return (
    <Section title="Holdings file" note="A CSV of what you hold, for anything a broker connection cannot reach." testId="holdings-file">
      <div className="settings-row">
        <div className="stack">
          <strong>Manual (CSV)</strong>
          <span className="muted">{detail}</span>
        </div>
        <button type="button" disabled={!connected} onClick={() => setOpen(true)}>
          {manual > 0 ? "Replace CSV…" : "Import CSV…"}
        </button>
      </div>
      {/* The sheet holds the same choice while it is open; one set of radios at a time. */}
      {connected && !open && review.data?.required === true && <ManualReviewPanel />}
      {open && <CsvSheet onClose={() => setOpen(false)} reviewLoaded={review.isSuccess} reviewRequired={review.data?.required === true} />}
    </Section>
  );
}
