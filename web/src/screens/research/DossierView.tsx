// An open dossier: its notices, the run panel with Start / Stop / Resume,
// the stage record and the rail. The run itself lives in the run engine,
// so it goes on when this view is closed.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useState } from "react";
import { useUi } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import { ConfirmDialog } from "../../shared/parts";
import { audit, redoStage, rereadNews, restart, restartQuestion } from "./actions";
import { BriefDialog } from "./BriefDialog";
import { DossierSheets } from "./evidence/DossierSheets";
import { ExportSheet } from "./ExportSheet";
import { computedOf } from "./document";
import { AuditReceiptView, PositionCard, SinceFiled, ValuationCard, VerdictSheet, WhatChanged } from "./DossierDocument";
import { AUDIT_NOT_VERIFIED_TEXT, isAuditValid, isFrozen, stageRows } from "./model";
import { usePolledRead } from "./polledRead";
import { RESEARCH_KEYS, readSubject, rereadAfterSheet } from "./api/reads";
import { StageRecord } from "./StageRecord";
import { useDossierNewsCheck, useSupplyDataRequest } from "./dossier/effects";
import { type HeaderActions, Header } from "./dossier/Header";
import { DossierNotices } from "./dossier/Notices";
import { NoDossier, ReadingDossier } from "./dossier/Placeholders";
import { BriefCard, SourcesUsed } from "./dossier/RailCards";
import { RunPanel } from "./dossier/RunPanel";
import { failureText, useDossierActs } from "./dossier/useDossierActs";
import { useStockRun } from "./dossier/useStockRun";

export const SUBJECT_POLL_MS = 15_000;

export function DossierView({ subject, shown }: { subject: string; shown: boolean }) {
  const queryClient = useQueryClient();
  const runActive = useUi((s) => s.activeRun?.kind === "stock" && s.activeRun.subject === subject);
  const read = usePolledRead(
    RESEARCH_KEYS.subject(subject),
    useCallback((signal?: AbortSignal) => readSubject(subject, signal), [subject]),
    SUBJECT_POLL_MS,
    shown && !runActive,
  );
  const [briefOpen, setBriefOpen] = useWorkspace(`dossier:${subject}:briefOpen`, false);
  const [sheet, setSheet] = useWorkspace<string | null>(`dossier:${subject}:sheet`, null);
  const [field, setField] = useWorkspace(`dossier:${subject}:inputField`, "");
  const [, setExpanded] = useWorkspace<string | null>(`dossier:${subject}:stage`, null);
  const run = useStockRun(subject);
  const { settling, busy, note, setNote, act } = useDossierActs(subject);
  const [confirmRestart, setConfirmRestart] = useState(false);
  const newsCheck = useDossierNewsCheck(subject, shown, read.data, setNote);
  useSupplyDataRequest(shown, setField, setSheet);

  const actions: HeaderActions = {
    busy: busy !== null,
    running: run.engine.active,
    frozen: read.data ? isFrozen(read.data.dossier, read.data) : false,
    onExport: () => setSheet("export"),
    onAudit: () => void act("audit", () => audit(subject)),
    onRestart: () => setConfirmRestart(true),
  };
  const closeSheet = () => {
    setSheet(null);
    rereadAfterSheet(queryClient, subject);
  };

  const data = read.data;
  const problem = read.error ? failureText(read.error) : null;
  if (!data) return <ReadingDossier subject={subject} problem={problem} onRetry={() => void read.refetch()} />;
  if (!data.dossier) return <NoDossier subject={subject} read={data} />;
  const frozen = isFrozen(data.dossier, data);
  const completed = stageRows(data).filter((r) => r.state === "complete");
  const last = completed[completed.length - 1];
  return (
    <article className="dossier" aria-label={subject}>
      <Header subject={subject} read={data} actions={actions} />
      <DossierNotices read={data} note={note} problem={problem} onRetry={() => void read.refetch()} />
      <div className="dossier__body">
        <div className="dossier__main">
          {computedOf(data) ? (
            <>
              <VerdictSheet read={data} />
              <SinceFiled read={data} busy={busy !== null} onCheck={() => void newsCheck(true)} onReread={() => void act("refresh", () => rereadNews(subject), () => run.engine.reset())} />
              <WhatChanged read={data} />
              {settling ? null : data.audit && !isAuditValid(data) ? (
                <p className="research-notice research-notice--alert" data-notice="audit-not-verified">
                  {AUDIT_NOT_VERIFIED_TEXT}
                </p>
              ) : (
                <AuditReceiptView read={data} />
              )}
              <h3>Run and stage progress</h3>
              <RunPanel subject={subject} read={data} run={run} />
            </>
          ) : (
            <>
              <RunPanel subject={subject} read={data} run={run} />
              {last && <p className="muted">Last completed: {last.name}</p>}
            </>
          )}
          <StageRecord
            subject={subject}
            read={data}
            rerun={{
              busyStage: busy?.startsWith("redo:") ? busy.slice(5) : null,
              disabled: busy !== null || run.engine.active || frozen,
              frozen,
              onRerun: (stage) => void act(`redo:${stage}`, () => redoStage(subject, stage)),
            }}
          />
        </div>
        <aside className="dossier__rail" aria-label="Dossier rail">
          {data.dossier.user_supplied_marker != null && data.dossier.user_supplied_marker !== false && (
            <p className="research-badge">operator-supplied data</p>
          )}
          <div className="row">
            <button type="button" onClick={() => setSheet("statements")}>
              Statements
            </button>
            <button type="button" onClick={() => setSheet("macro")}>
              Macro
            </button>
          </div>
          <PositionCard read={data} />
          <ValuationCard subject={subject} />
          <BriefCard subject={subject} read={data} />
          <SourcesUsed read={data} />
        </aside>
      </div>
      {sheet === "export" && <ExportSheet subject={subject} frozen={frozen} onClose={closeSheet} />}
      <DossierSheets subject={subject} sheet={sheet} field={field} onClose={closeSheet} />
      {confirmRestart && (
        <ConfirmDialog
          title={restartQuestion(subject)}
          body="The old revision is kept and readable."
          action="Restart"
          onCancel={() => setConfirmRestart(false)}
          onConfirm={() => {
            setConfirmRestart(false);
            void act("restart", () => restart(subject), () => {
              setExpanded(null);
              run.engine.reset();
            });
          }}
        />
      )}
      {briefOpen && <BriefDialog subject={subject} read={data} onClose={() => setBriefOpen(false)} />}
    </article>
  );
}
