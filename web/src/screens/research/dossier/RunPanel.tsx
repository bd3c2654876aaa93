// The run panel: what the run is doing, and the one button that moves the
// dossier on (Stop while running; otherwise supply, brief or start).
import { useEffect, useState } from "react";
import { useWorkspace } from "../../../shell/workspace";
import { ErrorText } from "../../../shared/parts";
import type { SubjectRead } from "../api/answers";
import { PRIMARY_LABELS, isFrozen, panelSubtitle, panelTitle, primaryAction } from "../model";
import { STOP_TOOLTIP } from "../texts";
import type { StockRun } from "./useStockRun";

export function RunPanel({ subject, read, run }: { subject: string; read: SubjectRead; run: StockRun }) {
  const { engine, snapshot } = run;
  const [, setSheet] = useWorkspace<string | null>(`dossier:${subject}:sheet`, null);
  const [, setBriefOpen] = useWorkspace(`dossier:${subject}:briefOpen`, false);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  const frozen = isFrozen(read.dossier, read);
  const running = engine.active;
  const action = primaryAction(read, snapshot);
  const firstPrompt = read.pending_inputs?.[0]?.prompt;
  const onPrimary = () => {
    if (action === "supply") setSheet("inputs");
    else if (action === "brief") setBriefOpen(true);
    else void engine.start();
  };
  return (
    <section className="run-panel" aria-label="Run and stage progress" data-run-state={snapshot.state}>
      <div className="run-panel__text">
        <h3>{panelTitle({ read, run: snapshot, now })}</h3>
        <p className="muted">{panelSubtitle({ read, run: snapshot, now })}</p>
      </div>
      {running ? (
        <button type="button" data-tip={STOP_TOOLTIP} onClick={() => engine.stop()}>
          Stop
        </button>
      ) : (
        <button type="button" className="button--primary" disabled={frozen} onClick={onPrimary}>
          {PRIMARY_LABELS[action]}
        </button>
      )}
      {firstPrompt && <p className="note">Evidence needed: {firstPrompt}</p>}
      <ErrorText text={snapshot.error} />
    </section>
  );
}
