// "Import holdings": a CSV chosen or pasted replaces the manual book, gated
// on the saved-book review being read and settled.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { callChecked } from "../../shell/bridge";
import { useWorkspace } from "../../shell/workspace";
import { settingsInvoke } from "../settings/api/answers";
import { CSV_ERRORS, importGate } from "../settings/api/connections";
import { Dialog, DialogButtons } from "../../shared/parts";
import { useManualReview } from "../../shared/manualReview/api";
import { ManualReviewPanel } from "../../shared/manualReview/ManualReviewPanel";
import { PORTFOLIO_KEYS } from "./api/reads";
import { okAnswerSchema } from "../../shared/schemas";

export const IMPORT_FAILED_TEXT = "Could not import these holdings.";
export const IMPORT_LEDE = "Choose a CSV file or paste its contents. Header: symbol,exchange,qty,avg_cost,currency";

/** The text of an import_csv answer's error code. */
export const csvErrorText = (code: string): string => CSV_ERRORS[code] ?? code;

export function ImportDialog({ onClose }: { onClose(): void }) {
  const queryClient = useQueryClient();
  const review = useManualReview();
  const [draft, setDraft] = useWorkspace<string>("portfolio:csvDraft", "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    try {
      const answer = await settingsInvoke("import_csv", { extensions: ["csv", "txt"] });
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
      const { data } = await callChecked(okAnswerSchema, "portfolio.syncCsv", { body: { csv: draft, label: "manual" } });
      if (data.ok === false) {
        setError(data.detail || data.error || IMPORT_FAILED_TEXT);
        return;
      }
      setDraft("");
      void queryClient.invalidateQueries({ queryKey: PORTFOLIO_KEYS.all });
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
    <Dialog title="Import holdings" onClose={onClose} wide>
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
