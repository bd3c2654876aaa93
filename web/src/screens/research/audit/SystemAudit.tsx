// The system audit: a read-only view of how the core's stored verdicts
// compared with later outcomes ("Calibration"), and which doctrine questions
// a subject's dossier answers ("Appendix B checklist").
import { useQuery } from "@tanstack/react-query";
import "../ipo/ipo.css";
import { useState } from "react";
import { useUi } from "../../../shell/store";
import { ErrorText } from "../../../shared/parts";
import { indian, signedPercent } from "../../../shared/kit/format";
import { FitTable } from "../../../shared/kit/FitTable";
import { readCalibration as readCalibrationFrom, readChecklist } from "../api/lookups";
import type { BandStatsRecord, CalibrationRead, ChecklistRead } from "./answers";

/** The smallest sample a band needs before the core reports it. */
export const MIN_SAMPLE = "3";
export const CALIBRATION_LEDE = "How stored scores compare with later outcomes. Read-only analysis.";
export const CALIBRATION_FAILED_TEXT = "The calibration could not be read.";
export const CHECKLIST_FAILED_TEXT = "The checklist could not be read.";

const failureText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);
const count = (n: number | null | undefined) => (n == null ? "—" : indian(n, 0));
const pct = (n: number | null | undefined) => (n == null ? "—" : signedPercent(n, 1));

const readCalibration = (signal?: AbortSignal) => readCalibrationFrom(MIN_SAMPLE, signal);

function StatsRow({ label, stats }: { label: string; stats: BandStatsRecord | null | undefined }) {
  return (
    <tr>
      <th scope="row">{label}</th>
      <td>{count(stats?.n)}</td>
      <td>{pct(stats?.mean_return_pct)}</td>
      <td>{pct(stats?.median_return_pct)}</td>
    </tr>
  );
}

function StatsTable({ label, rows }: { label: string; rows: [string, BandStatsRecord | null | undefined][] }) {
  return (
    <FitTable className="ipo-table" aria-label={label}>
      <thead>
        <tr>
          <th>{label}</th>
          <th>n</th>
          <th>Mean return</th>
          <th>Median return</th>
        </tr>
      </thead>
      <tbody>
        {rows.map(([name, stats]) => (
          <StatsRow key={name} label={name} stats={stats} />
        ))}
      </tbody>
    </FitTable>
  );
}

function CalibrationView({ read }: { read: CalibrationRead }) {
  if (read.ok === false) return <ErrorText text={read.detail || read.error_code || CALIBRATION_FAILED_TEXT} />;
  const bands = Object.entries(read.by_band ?? {});
  const health = read.screen_health;
  return (
    <>
      {read.detail && <p className="research-notice">{read.detail}</p>}
      <dl className="ipo-facts" aria-label="Sample sizes">
        <div className="ipo-fact">
          <dt>SAMPLE</dt>
          <dd>{count(read.sample)}</dd>
        </div>
        <div className="ipo-fact">
          <dt>VERDICTS SEEN</dt>
          <dd>{count(read.verdicts_seen)}</dd>
        </div>
        <div className="ipo-fact">
          <dt>BUCKETS</dt>
          <dd>{count(read.buckets)}</dd>
        </div>
        <div className="ipo-fact">
          <dt>MIN SAMPLE</dt>
          <dd>{read.min_sample ?? MIN_SAMPLE}</dd>
        </div>
      </dl>
      {bands.length > 0 && <StatsTable label="By band" rows={bands} />}
      {read.by_margin_of_safety && (
        <StatsTable
          label="By margin of safety"
          rows={[
            ["Met", read.by_margin_of_safety.met],
            ["Not met", read.by_margin_of_safety.not_met],
          ]}
        />
      )}
      {read.top_band_separation_pct != null && <p>Top-band separation: {pct(read.top_band_separation_pct)}</p>}
      {read.separation_note && <p className="muted">{read.separation_note}</p>}
      {read.benchmark_note && <p className="muted">{read.benchmark_note}</p>}
      {health && (
        <div aria-label="Screen health">
          <h4>Screen health</h4>
          <p>
            {count(health.n)} screened · {count(health.kills)} killed · kill rate {health.kill_rate_pct == null ? "—" : `${indian(health.kill_rate_pct, 1, 1)}%`}
          </p>
          {health.finding && <p className="muted">{health.finding}</p>}
        </div>
      )}
    </>
  );
}

function ChecklistView({ read }: { read: ChecklistRead }) {
  if (read.ok === false) return <ErrorText text={read.detail || read.error_code || CHECKLIST_FAILED_TEXT} />;
  const items = read.items ?? [];
  return (
    <>
      <p>
        Answered {read.answered ?? 0}/{read.applicable_total ?? read.total ?? 0}
        <span className="muted"> · Total questions {read.total ?? items.length}</span>
      </p>
      {read.note && <p className="muted">{read.note}</p>}
      <ol className="ipo-list audit-checklist" aria-label="Checklist questions">
        {items.map((item) => {
          const state = item.not_applicable ? "N/A" : item.answered ? "answered" : `unanswered${item.unanswered_phase ? ` · ${item.unanswered_phase}` : ""}`;
          return (
            <li key={String(item.n)} data-answered={item.answered ? "true" : "false"}>
              <strong>#{item.n}</strong> {item.question} <span className="muted">— {state}</span>
            </li>
          );
        })}
      </ol>
    </>
  );
}

type Checklist = { state: "idle" } | { state: "reading" } | { state: "failed"; text: string } | { state: "done"; read: ChecklistRead };

export default function SystemAudit({ shown }: { shown: boolean }) {
  const connected = useUi((s) => s.conn === "connected");
  const calibration = useQuery({
    queryKey: ["research", "calibration"],
    queryFn: ({ signal }) => readCalibration(signal),
    enabled: connected && shown,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const [subject, setSubject] = useState("");
  const [checklist, setChecklist] = useState<Checklist>({ state: "idle" });
  const answer = async () => {
    const text = subject.trim();
    if (text === "" || checklist.state === "reading") return;
    setChecklist({ state: "reading" });
    try {
      setChecklist({ state: "done", read: await readChecklist(text) });
    } catch (error) {
      setChecklist({ state: "failed", text: failureText(error, CHECKLIST_FAILED_TEXT) });
    }
  };
  return (
    <div className="dossier system-audit">
      <section className="rail-card" aria-label="Calibration">
        <div className="row row--spread">
          <h3>Calibration</h3>
          <button type="button" onClick={() => void calibration.refetch()} disabled={!connected || calibration.isFetching}>
            Run audit
          </button>
        </div>
        <p className="muted">{CALIBRATION_LEDE}</p>
        {calibration.isFetching && !calibration.data && <p className="muted">Reading the calibration…</p>}
        {calibration.isError && <ErrorText text={failureText(calibration.error, CALIBRATION_FAILED_TEXT)} />}
        {calibration.data && <CalibrationView read={calibration.data} />}
      </section>
      <section className="rail-card" aria-label="Appendix B checklist">
        <h3>Appendix B checklist</h3>
        <div className="row">
          <input
            aria-label="Subject (e.g. TCS)"
            placeholder="Subject (e.g. TCS)"
            value={subject}
            onChange={(e) => setSubject(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing) void answer();
            }}
          />
          <button type="button" onClick={() => void answer()} disabled={!connected || checklist.state === "reading"}>
            Answer
          </button>
        </div>
        {checklist.state === "reading" && <p className="muted">Reading the checklist…</p>}
        {checklist.state === "failed" && <ErrorText text={checklist.text} />}
        {checklist.state === "done" && <ChecklistView read={checklist.read} />}
      </section>
    </div>
  );
}
