// "Import holdings": a CSV chosen or pasted replaces the manual book, gated
// on the saved-book review being read and settled.
import { useState } from "react";
import { useWorkspace } from "../../shell/workspace";
import { chooseCsvFile } from "../settings/api/connectionCalls";
import { CSV_ERRORS, REPLACES_MANUAL_HOLDINGS, importGate } from "../settings/api/connections";
import { Dialog, DialogButtons } from "../../shared/parts";
import { useManualReview } from "../../shared/manualReview/api";
import { ManualReviewPanel } from "../../shared/manualReview/ManualReviewPanel";
import { useImportCsv } from "./api/writes";

export const IMPORT_FAILED_TEXT = "Could not import these holdings.";
// The import replaces every manual holding: a user adding a few rows here
// would otherwise lose the rest without a word.
export const IMPORT_LEDE = `Choose a CSV file or paste its contents. Header: symbol,exchange,qty,avg_cost,currency. ${REPLACES_MANUAL_HOLDINGS}`;

/** The text of an import_csv answer's error code. */
export const csvErrorText = (code: string): string => CSV_ERRORS[code] ?? code;

export function ImportDialog({ onClose }: { onClose(): void }) {
  const importCsv = useImportCsv();
  const review = useManualReview();
  const [draft, setDraft] = useWorkspace<string>("portfolio:csvDraft", "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    try {
      const answer = await chooseCsvFile();
      if (!answer) return;
      if ("error" in answer) setError(csvErrorText(answer.error));
      else setDraft(answer.text);
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : String(reason));
    }
  };
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      const data = await importCsv.mutateAsync(draft);
      if (data.ok === false) {
        setError(data.detail || data.error || IMPORT_FAILED_TEXT);
        return;
      }
      setDraft("");
      onClose();
    } catch (reason) {
      setError(reason instanceof Error && reason.message ? reason.message : IMPORT_FAILED_TEXT);
    } finally {
      setBusy(false);
    }
  };
  const enabled = importGate({
    importing: busy,
    reviewLoaded: review.isSuccess,
    reviewRequired: review.data?.required === true,
    file: null,
    pasted: draft,
  });
  return (
    <Dialog title="Import holdings" onClose={onClose} wide steady>
      <p className="muted">{IMPORT_LEDE}</p>
      <ManualReviewPanel />
      <button type="button" onClick={() => void choose()}>
        Choose CSV file…
      </button>
      <label className="stack">
        CSV text
        <textarea rows={6} value={draft} onChange={(e) => setDraft(e.target.value)} />
      </label>
      {error && <p role="alert">{error}</p>}
      <DialogButtons onCancel={onClose}>
        <button type="button" className="button--primary" disabled={!enabled} onClick={() => void submit()}>
          Import
        </button>
      </DialogButtons>
    </Dialog>
  );
}
