// "Export {subject}": the delivery switch (off each time the sheet opens, so
// nothing leaves the computer unless the user turns it on), "Build PDF" and
// then "Re-export".
import { useState } from "react";
import { Dialog, DialogButtons, ErrorText, Switch } from "../../shared/parts";
import { refusalText } from "./api/answers";
import { useExportReport } from "./api/writes";
import { EXPORT_FAILED_TEXT, exportLede, exportTitle, reportLines } from "./exporting";

export function ExportSheet({ subject, frozen, onClose }: { subject: string; frozen: boolean; onClose(): void }) {
  const exportReport = useExportReport(subject);
  const [deliver, setDeliver] = useState(false);
  const [busy, setBusy] = useState(false);
  const [lines, setLines] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const build = async () => {
    setBusy(true);
    setError(null);
    try {
      const report = await exportReport.mutateAsync(deliver);
      if (report.ok === false) setError(refusalText(report, EXPORT_FAILED_TEXT));
      else setLines(reportLines(report, deliver));
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : EXPORT_FAILED_TEXT);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={exportTitle(subject)} onClose={onClose} steady>
      <div className="row">
        <Switch label="Deliver via Telegram" on={deliver} onChange={setDeliver} />
        <span aria-hidden="true">Deliver via Telegram</span>
      </div>
      <p className="note">{exportLede(deliver)}</p>
      {lines && (
        <div className="stack" data-testid="export-result">
          {lines.map((l) => (
            <p key={l} className="mono">
              {l}
            </p>
          ))}
        </div>
      )}
      <ErrorText text={error} />
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        <button type="button" className="button--primary" disabled={busy || frozen} onClick={() => void build()}>
          {lines ? "Re-export" : "Build PDF"}
        </button>
      </DialogButtons>
    </Dialog>
  );
}
