// The market tab: the band and action over the latest report, the running
// view with its step rail, and the report itself with its points ledger.
// The watcher keeps the state entry current; this screen reads it from the
// cache and asks for the report only when the report's run id changes.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { invoke } from "../../host/host";
import { BridgeError, callOperation } from "../../shell/bridge";
import { restartEngine } from "../../shell/reactions";
import { shellDeps } from "../../shell/runtime";
import { safeLink } from "../../shell/safeLink";
import { ui, useUi } from "../../shell/store";
import { istTime } from "../research/kit/format";
import { band, caption, elapsed, isTerminal, OUTCOME_TEXTS, type Outcome, readReportAnswer, refusalText, runSteps, stepName, thinLine } from "./model";
import { MARKET_KEYS, shortSessionDate, triggerWords } from "./watcher";
import "./market.css";
import { list, num, obj, str, type Obj } from "./read";

const PROGRESS_EVERY_MS = 2_000;
const KEPT_EVENTS = 64;

/** The core's clock from the state entry: now_ts plus the time since that answer arrived. */
function useCoreNow(updatedAt: number, nowTs: number, tickMs: number): number {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), tickMs);
    return () => clearInterval(timer);
  }, [tickMs]);
  return nowTs + (Date.now() - updatedAt) / 1000;
}

/** Polls a run's progress every 2 s while shown, keeping the last 64 events, until a terminal status. */
function useProgress(runId: string | null, shown: boolean) {
  const [events, setEvents] = useState<Obj[]>([]);
  const [status, setStatus] = useState<string | null>(null);
  useEffect(() => {
    setEvents([]);
    setStatus(null);
  }, [runId]);
  useEffect(() => {
    if (!runId || !shown) return;
    let after = 0;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = async () => {
      try {
        const { data } = await callOperation("marketMove.progress", { query: { id: runId, after: String(after) } });
        if (stopped) return;
        const answer = obj(data) ?? {};
        const fresh = list(answer.events);
        for (const e of fresh) after = Math.max(after, num(e.seq) ?? after);
        if (fresh.length > 0) setEvents((old) => [...old, ...fresh].slice(-KEPT_EVENTS));
        setStatus(str(answer.status));
        if (isTerminal(answer.status)) return;
      } catch {
        // Read again on the next tick.
      }
      if (!stopped) timer = setTimeout(() => void read(), PROGRESS_EVERY_MS);
    };
    void read();
    return () => {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
    };
  }, [runId, shown]);
  return { events, status };
}

function StepRail({ steps, current }: { steps: string[]; current: number }) {
  return (
    <ol className="mm-rail" aria-label="Steps">
      {steps.map((s, i) => (
        <li key={s} className={i < current ? "mm-rail__done" : i === current ? "mm-rail__now" : ""}>
          <span className="mm-rail__dot" aria-hidden="true" />
          {stepName(s)}
        </li>
      ))}
    </ol>
  );
}

function Running({ run, now, shown }: { run: Obj; now: number; shown: boolean }) {
  const id = str(run.id) ?? String(run.id ?? "");
  const { events } = useProgress(id, shown);
  const steps = runSteps(run);
  const last = [...events].reverse().find((e) => (str(e.stage) ?? str(e.phase)) !== "complete");
  const stage = str(last?.stage) ?? str(last?.phase) ?? str(run.stage) ?? "queued";
  const index = Math.max(0, steps.indexOf(stage));
  const harvestEvent = [...events].reverse().find((e) => obj(e.harvest) && (str(obj(e.harvest)!.source) || num(obj(e.harvest)!.total) !== null));
  const harvest = obj(harvestEvent?.harvest) ?? obj(run.harvest);
  const receipts = num([...events].reverse().find((e) => num(e.receipts) !== null)?.receipts) ?? num(run.receipts) ?? 0;
  const started = num(run.started_ts);
  return (
    <div className="mm-running">
      <p>
        <strong>Reading today's market · {triggerWords(str(run.trigger) ?? "manual")}</strong>
      </p>
      <StepRail steps={steps} current={index} />
      <p>
        Step {index + 1} of {steps.length} · {stepName(stage)}
      </p>
      <dl className="mm-facts">
        <dt>Elapsed</dt>
        <dd>{started === null ? "—" : elapsed(now - started)}</dd>
        <dt>Receipts found</dt>
        <dd>{receipts}</dd>
      </dl>
      {stage === "harvest" && harvest && (
        <p>
          Reading {str(harvest.source) ?? "sources"} · {num(harvest.done) ?? 0} of {num(harvest.total) ?? 0}
        </p>
      )}
    </div>
  );
}

const IMPACT: Record<string, [string, string]> = { up: ["▲", "Good"], down: ["▼", "Bad"], mixed: ["◆", "Mixed"] };
const impact = (d: unknown) => IMPACT[String(d)] ?? ["–", "No clear effect"];

function Report({ report }: { report: Obj }) {
  const day = obj(report.day) ?? {};
  const nifty = obj(day.nifty) ?? {};
  const change = num(nifty.change_pts) ?? 0;
  const ledger = list(report.ledger);
  const unexplained = obj(report.unexplained);
  const scale = Math.max(1, ...ledger.map((l) => Math.abs(num(l.pts) ?? 0)), Math.abs(num(unexplained?.pts) ?? 0));
  const reasons = list(report.reasons).sort((a, b) => (num(a.rank) ?? 0) - (num(b.rank) ?? 0));
  const narrative = obj(report.narrative) ?? {};
  const date = str(report.session_date);
  const thin = thinLine(report);
  const verification = obj(report.verification) ?? {};
  const dropped = Object.values(obj(verification.dropped) ?? {}).reduce<number>((n, v) => n + (num(v) ?? 0), 0);
  const sources = Object.keys(obj(report.receipts) ?? {}).length;
  const run = obj(report.run) ?? {};
  const trigger = str(run.trigger);
  const built = trigger === "manual" ? `Ran manually ${istTime(num(report.as_of))}` : trigger ? `Built automatically ${istTime(num(report.as_of))} (${triggerWords(trigger)})` : `Built ${istTime(num(report.as_of))}`;
  return (
    <article className="mm-report">
      <p className="mm-dateline">
        {date ? shortSessionDate(date) : ""} · NSE close{report.session_kind === "muhurat" ? " · Muhurat session" : ""}
      </p>
      <h2>{str(narrative.headline) ?? str(report.headline) ?? "Why the market moved"}</h2>
      <p className="mm-verdict">
        Nifty 50 {str(nifty.display) ?? String(num(nifty.close) ?? "")} · {change > 0 ? "up" : change < 0 ? "down" : "unchanged"}{" "}
        {Math.abs(change)} pts ({num(nifty.change_pct) ?? 0}%)
        {str(obj(day.breadth)?.display) && ` · ${str(obj(day.breadth)?.display)}`}
        {str(obj(day.vix)?.display) && ` · ${str(obj(day.vix)?.display)}`}
      </p>
      {thin && <p className="mm-thin">{thin}</p>}
      <h3>Where the points came from</h3>
      <ul className="mm-ledger">
        {[...ledger, ...(unexplained ? [{ id: "Unexplained", pts: unexplained.pts, display: "Unexplained" }] : [])].map((l, i) => {
          const pts = num(l.pts) ?? 0;
          return (
            <li key={`${String(l.id)}-${i}`}>
              <span>{str(l.display) ?? String(l.id ?? "")}</span>
              <span className={`mm-bar ${pts < 0 ? "mm-bar--down" : "mm-bar--up"}`} style={{ width: `${Math.round((Math.abs(pts) / scale) * 100)}%` }} />
              <span>{pts > 0 ? `+${pts}` : pts}</span>
            </li>
          );
        })}
      </ul>
      {reasons.length > 0 && (
        <>
          <h3>Top reasons</h3>
          <ol className="mm-reasons">
            {reasons.map((r, i) => (
              <li key={String(r.id ?? i)}>
                <strong>{str(r.title) ?? ""}</strong>
                {str(r.plain) && <p>{str(r.plain)}</p>}
                {str(r.channel) && <span className="mm-muted">{String(r.channel).replace(/_/g, " ")}</span>}
                <span className="mm-stocks">
                  {list(r.stocks).map((s) => {
                    const symbol = str(s.symbol);
                    if (!symbol) return null;
                    return (
                      <button key={symbol} type="button" title={`Open the ${symbol} dossier in Research`} onClick={() => ui().openResearchInRail(symbol)}>
                        {symbol} {num(s.change_pct) !== null ? `${num(s.change_pct)}%` : ""}
                      </button>
                    );
                  })}
                </span>
              </li>
            ))}
          </ol>
          <h3>Who it's good for</h3>
          <p className="mm-muted">An assessment of who gains and who loses, not a measurement</p>
          <ul>
            {reasons.map((r, i) => {
              const [mSign, mWord] = impact(obj(r.market_impact)?.direction);
              const [pSign, pWord] = impact(obj(r.people_impact)?.direction);
              return (
                <li key={String(r.id ?? i)}>
                  {str(r.title)}: {mSign} {mWord} for markets · {pSign} {pWord} for people
                </li>
              );
            })}
          </ul>
        </>
      )}
      {(
        [
          ["What the market expects", narrative.expects],
          ["What it doesn't believe", narrative.not_believed],
          ["What it fears", narrative.fears],
          ["After the bell", narrative.after_the_bell],
        ] as const
      ).map(([title, body]) =>
        str(body) ? (
          <section key={title}>
            <h3>{title}</h3>
            {title === "After the bell" && <p className="mm-muted">Overnight news. It is never used to explain the close.</p>}
            <p>{str(body)}</p>
          </section>
        ) : null,
      )}
      {list(Object.values(obj(report.data) ?? {})).some((d) => safeLink(d.source)) && (
        <>
          <h3>Flows, deals and inputs</h3>
          <ul>
            {list(Object.values(obj(report.data) ?? {})).map((d, i) => (
              <li key={i}>{str(d.display) ?? ""}</li>
            ))}
          </ul>
        </>
      )}
      <p className="mm-foot">
        {[built, `${sources} ${sources === 1 ? "source" : "sources"}`, `${num(verification.checked) ?? 0} claims checked, ${dropped} dropped`, "Research, not advice."].join(" · ")}
      </p>
    </article>
  );
}

export function MarketScreen({ shown }: { shown: boolean }) {
  const client = useQueryClient();
  const conn = useUi((s) => s.conn);
  const outcome = useUi((s) => s.marketOutcome) as Outcome | null;
  const stateQuery = useQuery({
    queryKey: MARKET_KEYS.state,
    queryFn: async () => (await callOperation("marketMove.state")).data,
    enabled: false,
    staleTime: Infinity,
  });
  const state = obj(stateQuery.data);
  const report = obj(state?.report);
  const runId = str(report?.run_id);
  const reportQuery = useQuery({
    queryKey: [...MARKET_KEYS.report, runId ?? ""],
    queryFn: async () => readReportAnswer((await callOperation("marketMove.report")).data),
    enabled: shown && conn === "connected" && runId !== null,
    staleTime: Infinity,
    refetchOnWindowFocus: false,
  });
  const running = obj(state?.active_run);
  const now = useCoreNow(stateQuery.dataUpdatedAt, num(state?.now_ts) ?? 0, running && shown ? 1_000 : 60_000);
  const [refusal, setRefusal] = useState<string | null>(null);

  const reread = () => void client.invalidateQueries({ queryKey: MARKET_KEYS.state });
  const rereadState = () =>
    void client.fetchQuery({ queryKey: MARKET_KEYS.state, queryFn: async () => (await callOperation("marketMove.state")).data, staleTime: 0 }).catch(() => {});

  const runNow = async () => {
    setRefusal(null);
    try {
      const { data } = await callOperation("marketMove.run", { body: { trigger: "manual" } });
      const answer = obj(data) ?? {};
      if (answer.ok === false) setRefusal(refusalText(str(answer.error_code) ?? str(answer.error), num(obj(state?.limits)?.runs_cap)));
      else if (isTerminal(answer.status)) ui().setMarketOutcome({ id: str(answer.run_id) ?? "", status: String(answer.status), detail: null });
    } catch (reason) {
      if (reason instanceof BridgeError && reason.status === 429) setRefusal(refusalText("spend_guard", null));
      else setRefusal(reason instanceof Error ? reason.message : String(reason));
    }
    rereadState();
  };
  const stop = async () => {
    if (!running) return;
    await callOperation("marketMove.cancel", { body: { id: running.id } }).catch(() => {});
    reread();
    rereadState();
  };

  if (!state) {
    if (conn !== "connected") {
      const starting = conn === "connecting";
      return (
        <div className="mm-empty">
          <strong>{starting ? "Starting the engine…" : "Engine offline"}</strong>
          <p>{starting ? "The report opens once the local engine is running." : "The report opens once the engine reconnects."}</p>
          {!starting && (
            <button type="button" onClick={() => void restartEngine(shellDeps, () => invoke("core_restart"))}>
              Restart engine
            </button>
          )}
        </div>
      );
    }
    return <p className="mm-empty">Reading the market report</p>;
  }

  const decided = band({ state, outcome, now, connected: conn === "connected" });
  const shownReport = reportQuery.data?.report ?? null;
  const noModel = obj(state.requirements)?.llm === "stub";
  const locked = obj(state.clock)?.phase === "locked";
  const action = decided.action === "Stop" ? stop : runNow;
  return (
    <div className="mm">
      {conn !== "connected" && <p className="mm-band">Engine offline. The last report stays readable; it updates when the engine reconnects.</p>}
      {decided.text && <p className={`mm-band mm-band--${decided.tone}`}>{decided.text}</p>}
      {outcome && OUTCOME_TEXTS[outcome.status] && !running && <p className="mm-band">{OUTCOME_TEXTS[outcome.status]}</p>}
      <div className="mm-actions">
        <button type="button" disabled={decided.disabled} onClick={() => void action()}>
          {decided.action}
        </button>
        <span className="mm-muted">{caption({ state, outcome, now, connected: true })}</span>
      </div>
      {refusal && (
        <p className="mm-band mm-band--bad" role="alert">
          {refusal}
        </p>
      )}
      {running && <Running run={running} now={now} shown={shown} />}
      {noModel && shownReport && shownReport.status !== "data_only" && (
        <p className="mm-band">No model is connected, so reports carry data only. Connect one in Settings → Models for written reasons.</p>
      )}
      {shownReport ? (
        <Report report={shownReport} />
      ) : noModel ? (
        <div className="mm-empty">
          <strong>No model connected</strong>
          <p>Without a model the report shows the move, contributors and breadth only. Connect one for written reasons.</p>
          <button type="button" onClick={() => {
              ui().setSettingsPane("models");
              ui().select("settings");
            }}>
            Open Models
          </button>
        </div>
      ) : (
        <div className="mm-empty">
          <strong>No report yet</strong>
          <p>
            {locked
              ? "The first report builds itself after today's close, at 15:40 IST, while the app is open."
              : "Run the first report now. It reads the close, the filings and the news, then explains the move."}
          </p>
        </div>
      )}
    </div>
  );
}
