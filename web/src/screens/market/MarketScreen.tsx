// The market tab: the band and action over the latest report, the running
// view with its step rail, and the report itself with its points ledger.
// The watcher keeps the state entry current; this screen reads it from the
// cache and asks for the report only when the report's run id changes.
import { restartCore } from "../../shell/api";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { BridgeError } from "../../shell/bridge";
import { restartEngine } from "../../shell/reactions";
import { useInFlight } from "../../shell/inFlight";
import { shellDeps } from "../../shell/runtime";
import { openSafeLink, safeLink } from "../../shell/safeLink";
import { ui, useUi } from "../../shell/store";
import { istTime } from "../../shared/kit/format";
import { readMarketReport, readMarketState, readProgress, rereadMarketState, useCancelMarketMove, useRunMarketMove } from "./api/calls";
import {
  appendEvents,
  AUDIENCES,
  audienceOf,
  band,
  caption,
  changesLine,
  channelWords,
  coverageBars,
  elapsed,
  isTerminal,
  OUTCOME_TEXTS,
  type Outcome,
  pendingLine,
  progressView,
  refusalText,
  sectorWords,
  stepName,
  strengthWords,
  thinLine,
} from "./model";
import { MARKET_KEYS, shortSessionDate, triggerWords } from "./api/watcher";
import "./market.css";
import { list, num, obj, str, type Obj } from "./api/read";

const PROGRESS_EVERY_MS = 2_000;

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
  // The last event read of this run: a tab shown again goes on from there
  // rather than reading (and appending) the run's events once more.
  const after = useRef(0);
  useEffect(() => {
    setEvents([]);
    after.current = 0;
  }, [runId]);
  useEffect(() => {
    if (!runId || !shown) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = async () => {
      try {
        const data = await readProgress(runId, after.current);
        if (stopped) return;
        const fresh = list(data.events);
        for (const e of fresh) after.current = Math.max(after.current, num(e.seq) ?? after.current);
        if (fresh.length > 0) setEvents((old) => appendEvents(old, fresh));
        if (isTerminal(data.status)) return;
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
  return events;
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
  const events = useProgress(id, shown);
  const { steps, index, stage, harvest, receipts } = progressView(run, events);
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
          Reading {harvest.source} · {harvest.done} of {harvest.total}
        </p>
      )}
    </div>
  );
}

const IMPACT: Record<string, [string, string]> = { up: ["▲", "Good"], down: ["▼", "Bad"], mixed: ["◆", "Mixed"] };
const impact = (d: unknown) => IMPACT[String(d)] ?? ["–", "No clear effect"];

/** A link the core named, shown only when it is https without user info; opened in the user's browser. */
function SourceLink({ href, children }: { href: unknown; children: string }) {
  const link = safeLink(href);
  if (!link) return <>{children}</>;
  return (
    <a
      href={link}
      onClick={(event) => {
        event.preventDefault();
        openSafeLink(link);
      }}
    >
      {children}
    </a>
  );
}

function ReasonCard({ reason, receipts }: { reason: Obj; receipts: Obj }) {
  const sectors = (Array.isArray(reason.sectors) ? reason.sectors : []).filter((s): s is string => typeof s === "string").map(sectorWords);
  const strength = strengthWords(reason.strength);
  const own = (Array.isArray(reason.receipts) ? reason.receipts : []).map((id) => obj(receipts[String(id)])).filter((r): r is Obj => r !== null);
  const facts = [
    str(reason.channel) ? channelWords(str(reason.channel)!) : null,
    sectors.length > 0 ? sectors.join(", ") : null,
    strength,
    own.length > 0 ? `${own.length} ${own.length === 1 ? "receipt" : "receipts"}` : null,
  ].filter((f): f is string => f !== null);
  return (
    <li>
      <span className="mm-rank">{num(reason.rank) ?? ""}</span> <strong>
        <bdi>{str(reason.title) ?? ""}</bdi>
      </strong>
      {str(reason.plain) && <p>{str(reason.plain)}</p>}
      {facts.length > 0 && <p className="mm-muted">{facts.join(" · ")}</p>}
      {own.length > 0 && (
        <ul className="mm-receipts">
          {own.map((r, i) => (
            <li key={i}>
              <SourceLink href={r.url}>{str(r.title) ?? str(r.source) ?? "Receipt"}</SourceLink>
            </li>
          ))}
        </ul>
      )}
      <span className="mm-stocks">
        {list(reason.stocks).map((stock) => {
          const symbol = str(stock.symbol);
          if (!symbol) return null;
          const change = num(stock.change_pct);
          return (
            <button key={symbol} type="button" data-tip={`Open the ${symbol} dossier in Research`} onClick={() => ui().openResearchInRail(symbol)}>
              <bdi>{symbol}</bdi>
              {change !== null ? ` ${change > 0 ? "+" : ""}${change}%` : ""}
            </button>
          );
        })}
      </span>
    </li>
  );
}

function Audiences({ reasons }: { reasons: Obj[] }) {
  const line = (r: Obj, i: number) => {
    const [mSign, mWord] = impact(obj(r.market_impact)?.direction);
    const [pSign, pWord] = impact(obj(r.people_impact)?.direction);
    return (
      <li key={String(r.id ?? i)}>
        <bdi>{str(r.title)}</bdi>: {mSign} {mWord} for markets · {pSign} {pWord} for people
      </li>
    );
  };
  const unsorted = reasons.filter((r) => audienceOf(r) === null);
  return (
    <section>
      <h3>Who it's good for</h3>
      <p className="mm-muted">An assessment of who gains and who loses, not a measurement</p>
      {AUDIENCES.map((group) => {
        const members = reasons.filter((r) => audienceOf(r) === group);
        if (members.length === 0) return null;
        return (
          <div key={group}>
            <h4>{group}</h4>
            <ul>{members.map(line)}</ul>
          </div>
        );
      })}
      {unsorted.length > 0 && <ul>{unsorted.map(line)}</ul>}
    </section>
  );
}

function Report({ report }: { report: Obj }) {
  const day = obj(report.day) ?? {};
  const nifty = obj(day.nifty) ?? {};
  const change = num(nifty.change_pts) ?? 0;
  const ledger = list(report.ledger);
  const unexplained = obj(report.unexplained);
  const scale = Math.max(1, ...ledger.map((l) => Math.abs(num(l.pts) ?? 0)), Math.abs(num(unexplained?.pts) ?? 0));
  const reasons = list(report.reasons).sort((a, b) => (num(a.rank) ?? 0) - (num(b.rank) ?? 0));
  const receipts = obj(report.receipts) ?? {};
  const narrative = obj(report.narrative) ?? {};
  const date = str(report.session_date);
  const thin = thinLine(report);
  const changes = changesLine(report);
  const bars = coverageBars(report);
  const inputs = list(Object.values(obj(report.data) ?? {}));
  const verification = obj(report.verification) ?? {};
  const dropped = Object.values(obj(verification.dropped) ?? {}).reduce<number>((n, v) => n + (num(v) ?? 0), 0);
  const sources = Object.keys(receipts).length;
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
              <ReasonCard key={String(r.id ?? i)} reason={r} receipts={receipts} />
            ))}
          </ol>
          <Audiences reasons={reasons} />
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
      {(inputs.length > 0 || bars.length > 0) && (
        <section>
          <h3>Flows, deals and inputs</h3>
          {bars.length > 0 && (
            <ul className="mm-fresh" aria-label="Coverage">
              {bars.map((bar) => (
                <li key={bar.family}>
                  <span>{bar.family}</span>
                  <span className="mm-fresh__track">
                    <span className="mm-fresh__fill" style={{ width: `${Math.round(bar.share * 100)}%` }} />
                  </span>
                  <span>{bar.state}</span>
                </li>
              ))}
            </ul>
          )}
          <ul>
            {inputs.map((d, i) => (
              <li key={i}>
                <SourceLink href={d.source}>{str(d.display) ?? ""}</SourceLink>
              </li>
            ))}
          </ul>
        </section>
      )}
      {changes && <p>{changes}</p>}
      <p className="mm-foot">
        {[built, `${sources} ${sources === 1 ? "source" : "sources"}`, `${num(verification.checked) ?? 0} claims checked, ${dropped} dropped`, "Research, not advice."].join(" · ")}
      </p>
    </article>
  );
}

const READING_TEXT = "Reading the market report";

export function MarketScreen({ shown }: { shown: boolean }) {
  const client = useQueryClient();
  const conn = useUi((s) => s.conn);
  const outcome = useUi((s) => s.marketOutcome) as Outcome | null;
  const stateQuery = useQuery({
    queryKey: MARKET_KEYS.state,
    queryFn: readMarketState,
    enabled: false,
    staleTime: Infinity,
  });
  const state = obj(stateQuery.data);
  const report = obj(state?.report);
  const runId = str(report?.run_id);
  const reportQuery = useQuery({
    queryKey: [...MARKET_KEYS.report, runId ?? ""],
    queryFn: readMarketReport,
    enabled: shown && conn === "connected" && runId !== null,
    staleTime: Infinity,
    refetchOnWindowFocus: false,
    retry: false,
  });
  const running = obj(state?.active_run);
  const now = useCoreNow(stateQuery.dataUpdatedAt, num(state?.now_ts) ?? 0, running && shown ? 1_000 : 60_000);
  const [refusal, setRefusal] = useState<string | null>(null);

  const rereadState = () => rereadMarketState(client);
  const runMove = useRunMarketMove();
  const cancelMove = useCancelMarketMove();

  const [acting, actOnce] = useInFlight();
  // A refused start or stop: its code's text; a failed call: the call budget for a 429, else its text.
  const refuse = (data: { error_code?: string | null; error?: string | null }) =>
    setRefusal(refusalText(data.error_code ?? data.error ?? null, num(obj(state?.limits)?.runs_cap)));
  const failed = (reason: unknown) => {
    if (reason instanceof BridgeError && reason.status === 429) setRefusal(refusalText("spend_guard", null));
    else setRefusal(reason instanceof Error ? reason.message : String(reason));
  };
  const runNow = () => actOnce(async () => {
    setRefusal(null);
    try {
      const data = await runMove.mutateAsync();
      if (data.ok === false) refuse(data);
      else if (isTerminal(data.status)) ui().setMarketOutcome({ id: data.run_id ?? "", status: String(data.status), detail: null });
    } catch (reason) {
      failed(reason);
    }
  });
  const stop = () => actOnce(async () => {
    if (!running) return;
    setRefusal(null);
    try {
      const data = await cancelMove.mutateAsync(running.id);
      if (data.ok === false) refuse(data);
    } catch (reason) {
      failed(reason);
    }
  });

  if (!state) {
    if (conn !== "connected") return <NotUp starting={conn === "connecting"} />;
    if (stateQuery.error) return <Unreadable reason={stateQuery.error} retry={rereadState} />;
    return <p className="mm-empty">{READING_TEXT}</p>;
  }

  const decided = band({ state, outcome, now, connected: conn === "connected" });
  const shownReport = reportQuery.data?.report ?? null;
  const previous = reportQuery.data?.previous ?? null;
  const noModel = obj(state.requirements)?.llm === "stub";
  const locked = obj(state.clock)?.phase === "locked";
  const action = decided.action === "Stop" ? stop : runNow;
  const captionText = [caption({ state, outcome, now, connected: true }), running ? null : pendingLine(shownReport)].filter(Boolean).join(" · ");
  return (
    <div className="mm">
      {conn !== "connected" && <p className="mm-band">Engine offline. The last report stays readable; it updates when the engine reconnects.</p>}
      {decided.text && <p className={`mm-band mm-band--${decided.tone}`}>{decided.text}</p>}
      {outcome && OUTCOME_TEXTS[outcome.status] && !running && <p className="mm-band">{OUTCOME_TEXTS[outcome.status]}</p>}
      <div className="mm-actions">
        <button type="button" disabled={decided.disabled || acting} onClick={() => void action()}>
          {decided.action}
        </button>
        <span className="mm-muted">{captionText}</span>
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
      ) : reportQuery.error && runId !== null ? (
        <Unreadable reason={reportQuery.error} retry={() => void reportQuery.refetch()} />
      ) : runId !== null && reportQuery.isPending ? (
        // The state names a report that has not been read yet; with the
        // engine not up nothing reads it until it is.
        conn === "connected" ? <p className="mm-empty">{READING_TEXT}</p> : <NotUp starting={conn === "connecting"} />
      ) : noModel ? (
        <div className="mm-empty">
          <strong>No model connected</strong>
          <p>Without a model the report shows the move, contributors and breadth only. Connect one for written reasons.</p>
          <button
            type="button"
            onClick={() => {
              ui().setSettingsPane("models");
              ui().select("settings");
            }}
          >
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
      {previous && (
        <details className="mm-previous">
          <summary>Previous report · {shortSessionDate(str(previous.session_date) ?? "")}</summary>
          <Report report={previous} />
        </details>
      )}
    </div>
  );
}

/** The report waits for the engine: starting, or offline with a way to restart it. */
function NotUp({ starting }: { starting: boolean }) {
  return (
    <div className="mm-empty">
      <strong>{starting ? "Starting the engine…" : "Engine offline"}</strong>
      <p>{starting ? "The report opens once the local engine is running." : "The report opens once the engine reconnects."}</p>
      {!starting && (
        <button type="button" onClick={() => void restartEngine(shellDeps, restartCore)}>
          Restart engine
        </button>
      )}
    </div>
  );
}

function Unreadable({ reason, retry }: { reason: unknown; retry: () => void }) {
  const why = reason instanceof Error && reason.message.trim() !== "" ? reason.message : String(reason);
  return (
    <div className="mm-empty" role="alert">
      <strong>The report could not be read</strong>
      <p>{why}</p>
      <button type="button" onClick={retry}>
        Try again
      </button>
    </div>
  );
}
