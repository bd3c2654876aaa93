// An open dossier: its notices, the run panel with Start / Stop / Resume,
// the stage record and the rail. The run itself lives in the run engine,
// so it goes on when this view is closed.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { ui, useUi } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import { ConfirmDialog, ErrorText } from "../../shared/parts";
import { type Outcome, audit, redoStage, rereadNews, restart, restartQuestion } from "./actions";
import type { SubjectRead } from "./api/answers";
import { BriefDialog } from "./BriefDialog";
import { DossierSheets } from "./evidence/DossierSheets";
import { ExportSheet } from "./ExportSheet";
import { runEngineFor } from "./kit/runEngine";
import { computedOf } from "./document";
import { AuditReceiptView, PositionCard, SinceFiled, ValuationCard, VerdictSheet, WhatChanged } from "./DossierDocument";
import { AUDIT_NOT_VERIFIED_TEXT, PRIMARY_LABELS, isAuditValid, isBriefApproved, isFrozen, panelSubtitle, panelTitle, primaryAction, stageRows } from "./model";
import { dossierNotices } from "./notices";
import { openDossierShowingFailure } from "./api/opening";
import { usePolledRead } from "./polledRead";
import { RESEARCH_KEYS, readSubject, rereadAfterSheet } from "./api/reads";
import { stockRunCache, useDossierAction, useNewsCheck } from "./api/writes";
import { createCursorWatch, stockTurn } from "./run";
import { StageRecord } from "./StageRecord";
import { NO_DOSSIER_HINT, NO_DOSSIER_TITLE, STOP_TOOLTIP, SUPPLY_DATA_TOOLTIP } from "./texts";

export const SUBJECT_POLL_MS = 15_000;

const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function useStockRun(subject: string) {
  const queryClient = useQueryClient();
  const engine = useMemo(() => {
    const { reread, afterTurn, inputsStale } = stockRunCache(queryClient, subject);
    return runEngineFor({
      kind: "stock",
      subject,
      step: stockTurn,
      dossierId: async () => {
        const cached = queryClient.getQueryData<SubjectRead>(RESEARCH_KEYS.subject(subject));
        const id = cached?.dossier?.id ?? (await reread()).dossier?.id;
        return id == null || id === "" ? null : String(id);
      },
      afterTurn,
      inputsStale,
      pollCursor: createCursorWatch(subject, reread),
    });
  }, [queryClient, subject]);
  const snapshot = useSyncExternalStore(engine.subscribe, engine.getSnapshot);
  return { engine, snapshot };
}

type StockRun = ReturnType<typeof useStockRun>;

function RunPanel({ subject, read, run }: { subject: string; read: SubjectRead; run: StockRun }) {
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
        <button type="button" title={STOP_TOOLTIP} onClick={() => engine.stop()}>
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

function BriefCard({ subject, read }: { subject: string; read: SubjectRead }) {
  const [, setBriefOpen] = useWorkspace(`dossier:${subject}:briefOpen`, false);
  const brief = read.brief;
  if (!brief) {
    return (
      <section className="rail-card" aria-label="Decision brief">
        <h3>Decision brief</h3>
        <p>No brief on file</p>
        <p className="note">The nine stages stay gated until a Phase-0 brief exists.</p>
        <button type="button" onClick={() => setBriefOpen(true)}>
          Write it
        </button>
      </section>
    );
  }
  const falsifiers = (brief.falsifiers ?? []).filter((f) => f.trim() !== "");
  return (
    <section className="rail-card" aria-label="Decision brief">
      <h3>Decision brief</h3>
      <p className="row">
        <span>{isBriefApproved(brief) ? "approved" : "not approved"}</span>
        <button type="button" onClick={() => setBriefOpen(true)}>
          Edit
        </button>
      </p>
      <p>{brief.edge_sentence?.trim() || brief.research_question?.trim() || brief.question?.trim() || "—"}</p>
      <h4>Falsifiers ({falsifiers.length})</h4>
      <ul>
        {falsifiers.map((f) => (
          <li key={f}>{f}</li>
        ))}
      </ul>
      {brief.override_reason?.trim() && <p className="note">Filed under override — {brief.override_reason.trim()}</p>}
    </section>
  );
}

function SourcesUsed({ read }: { read: SubjectRead }) {
  const sources = read.sources_used ?? [];
  if (sources.length === 0) return null;
  const open = (id: string) => {
    const s = ui();
    s.setWorkspace("plugins:selected", id);
    s.setWorkspace("plugins:installedOnly", true);
    s.setSettingsPane("plugins");
    s.select("settings");
  };
  return (
    <section className="rail-card" aria-label="Sources used">
      <h3>Sources used</h3>
      <ul className="plain">
        {sources.map((source) => (
          <li key={source.id}>
            <button
              type="button"
              className="link"
              title={`Open ${source.name || source.id} in Plugins. Historical source receipts stay with this dossier.`}
              onClick={() => open(source.id)}
            >
              {source.name || source.id}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

interface HeaderActions {
  busy: boolean;
  running: boolean;
  frozen: boolean;
  onExport(): void;
  onAudit(): void;
  onRestart(): void;
}

function Header({ subject, read, actions }: { subject: string; read: SubjectRead | undefined; actions?: HeaderActions }) {
  const [notice] = useWorkspace(`dossier:${subject}:openingNotice`, "");
  const [, setSheet] = useWorkspace<string | null>(`dossier:${subject}:sheet`, null);
  const [, setField] = useWorkspace(`dossier:${subject}:inputField`, "");
  const pending = read?.pending_inputs?.length ?? 0;
  return (
    <header className="dossier-head">
      <div>
        <h2>{subject}</h2>
        {read?.dossier?.exchange && <p className="muted mono">{read.dossier.exchange.toUpperCase()}</p>}
        {notice && <p className="research-notice">{notice}</p>}
      </div>
      <div className="row">
        <button
          type="button"
          title={SUPPLY_DATA_TOOLTIP}
          onClick={() => {
            setField("");
            setSheet("inputs");
          }}
        >
          {pending > 0 ? `Supply data (${pending})` : "Supply data"}
        </button>
        {actions && computedOf(read) && (
          <button type="button" disabled={actions.busy || actions.running} onClick={actions.onAudit}>
            Audit
          </button>
        )}
        {actions && (
          <button type="button" disabled={actions.frozen} onClick={actions.onExport}>
            Export
          </button>
        )}
        {actions && (
          <button type="button" disabled={actions.busy || actions.running} onClick={actions.onRestart}>
            Restart
          </button>
        )}
      </div>
    </header>
  );
}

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
  const [settling, setSettling] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [confirmRestart, setConfirmRestart] = useState(false);
  const connected = useUi((s) => s.conn === "connected");
  const dossierAction = useDossierAction(subject, setSettling);
  const { mutateAsync: checkNewsNow } = useNewsCheck(subject);

  const act = async (name: string, action: () => Promise<Outcome>, after?: () => void) => {
    if (busy) return;
    setBusy(name);
    setNote(null);
    try {
      const outcome = await dossierAction.mutateAsync(action);
      if (outcome.ok) after?.();
      if (outcome.text) setNote({ ok: outcome.ok, text: outcome.text });
    } catch (reason) {
      setNote({ ok: false, text: failureText(reason) });
    } finally {
      setBusy(null);
    }
  };
  const actions: HeaderActions = {
    busy: busy !== null,
    running: run.engine.active,
    frozen: read.data ? isFrozen(read.data.dossier, read.data) : false,
    onExport: () => setSheet("export"),
    onAudit: () => void act("audit", () => audit(subject)),
    onRestart: () => setConfirmRestart(true),
  };
  const newsCheck = useCallback(
    async (force: boolean) => {
      const said = await checkNewsNow(force);
      if (said) setNote({ ok: true, text: said });
    },
    [checkNewsNow],
  );

  // The news check runs once by itself, the first time the view is shown
  // connected on a complete, unfrozen dossier with no run active.
  const checked = useRef(false);
  const anyRun = useUi((s) => s.activeRun !== null);
  const readyForCheck =
    shown && connected && !anyRun && read.data?.dossier != null && read.data.dossier.status === "complete" && !isFrozen(read.data.dossier, read.data);
  useEffect(() => {
    if (!readyForCheck || checked.current) return;
    checked.current = true;
    void newsCheck(false);
  }, [readyForCheck, newsCheck]);

  useEffect(() => {
    if (!shown) return;
    const supply = () => {
      setField("");
      setSheet("inputs");
    };
    window.addEventListener("tarnagent:supply-data", supply);
    return () => window.removeEventListener("tarnagent:supply-data", supply);
  }, [shown, setField, setSheet]);

  const data = read.data;
  const problem = read.error ? failureText(read.error) : null;
  if (!data) {
    return (
      <article className="dossier" aria-label={subject}>
        <Header subject={subject} read={undefined} />
        {problem ? (
          <div className="research-notice research-notice--alert" role="alert">
            <span>{problem}</span>{" "}
            <button type="button" onClick={() => void read.refetch()}>
              Retry
            </button>
          </div>
        ) : (
          <p className="muted" role="status">
            <span className="spinner spinner--small" /> Reading {subject}…
          </p>
        )}
      </article>
    );
  }
  if (!data.dossier) {
    return (
      <article className="dossier" aria-label={subject}>
        <Header subject={subject} read={data} />
        <div className="holder">
          <h3>{NO_DOSSIER_TITLE}</h3>
          <p className="muted">{data.error_code?.trim() || NO_DOSSIER_HINT}</p>
          <button type="button" className="button--primary" onClick={() => void openDossierShowingFailure(queryClient, { subject })}>
            Open dossier
          </button>
        </div>
      </article>
    );
  }
  const completed = stageRows(data).filter((r) => r.state === "complete");
  const last = completed[completed.length - 1];
  return (
    <article className="dossier" aria-label={subject}>
      <Header subject={subject} read={data} actions={actions} />
      {note && (
        <p className={note.ok ? "note" : "error"} role={note.ok ? "status" : "alert"}>
          {note.text}
        </p>
      )}
      {problem && (
        <div className="research-notice research-notice--alert" role="alert">
          <span>Showing saved dossier. {problem}</span>{" "}
          <button type="button" onClick={() => void read.refetch()}>
            Retry
          </button>
        </div>
      )}
      {dossierNotices(data).map((n) => (
        <div key={n.id} className={`research-notice${n.tone === "alert" ? " research-notice--alert" : ""}`} data-notice={n.id}>
          {n.lines.map((line, i) => (
            <p key={i}>{line}</p>
          ))}
        </div>
      ))}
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
              disabled: busy !== null || run.engine.active || isFrozen(data.dossier, data),
              frozen: isFrozen(data.dossier, data),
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
      {sheet === "export" && (
        <ExportSheet
          subject={subject}
          frozen={isFrozen(data.dossier, data)}
          onClose={() => {
            setSheet(null);
            rereadAfterSheet(queryClient, subject);
          }}
        />
      )}
      <DossierSheets
        subject={subject}
        sheet={sheet}
        field={field}
        onClose={() => {
          setSheet(null);
          rereadAfterSheet(queryClient, subject);
        }}
      />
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
